// Putting this canvas on the LAN or behind a public tunnel.
import { useState } from 'react';
import { useApp } from '../session';
import { send } from '../net';

function CopyRow({ label, url, testId }: { label: string; url: string | null; testId: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (!url) return;
    try {
      await navigator.clipboard.writeText(url);
    } catch {
      const t = document.createElement('textarea');
      t.value = url;
      document.body.appendChild(t);
      t.select();
      document.execCommand('copy');
      t.remove();
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 1200);
  };
  return (
    <div className="kv-host-row">
      <span className="kv-host-label">{label}</span>
      {url ? <a className="kv-host-url" data-testid={testId} href={url} target="_blank" rel="noreferrer">{url}</a>
        : <span className="kv-muted" data-testid={testId}>off</span>}
      <button className="kv-button kv-small-btn" disabled={!url} onClick={copy}>{copied ? 'Copied' : 'Copy'}</button>
    </div>
  );
}

export function HostingPanel() {
  const h = useApp((s) => s.hosting);
  const busy = h?.busy ?? null;
  const act = (action: string) => send({ type: 'ui', action });
  return (
    <section className="kv-side" aria-label="Share">
      <h2>Share this canvas</h2>
      <CopyRow label="This machine" url={h?.local ?? null} testId="host-local" />
      <CopyRow label="Local network" url={h?.lan ?? null} testId="host-lan" />
      <div className="kv-row kv-gap kv-host-actions">
        <button className="kv-button" data-action="lan" disabled={!!busy} onClick={() => act(h?.lan ? 'host_lan_off' : 'host_lan')}>
          {h?.lan ? 'Stop LAN sharing' : 'Share on LAN'}
        </button>
      </div>
      <CopyRow label="Public link" url={h?.tunnel ?? null} testId="host-tunnel" />
      <div className="kv-row kv-gap kv-host-actions">
        <button className="kv-button" data-action="tunnel" disabled={!!busy} onClick={() => act(h?.tunnel ? 'host_tunnel_off' : 'host_tunnel')}>
          {h?.tunnel ? 'Close public link' : 'Open public link'}
        </button>
      </div>
      {busy && <p className="kv-muted kv-busy" data-testid="host-busy"><span className="kv-spinner" /> Working on {busy.replace(/_/g, ' ')}…</p>}
      {h?.error && <p className="kv-error" data-testid="host-error">{h.error}</p>}
    </section>
  );
}

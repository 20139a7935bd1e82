// Other canvases merged into this one, and the sources on it.
import { useEffect, useState } from 'react';
import { useApp, setApp } from '../session';
import { send } from '../net';
import { expectMerge } from './placement';

// Once a link's merge is answered, a reload of the page must not offer it again.
function forgetLink() {
  setApp({ mergeLink: null });
  const u = new URL(location.href);
  if (!u.searchParams.has('sources')) return;
  u.searchParams.delete('sources');
  history.replaceState(history.state, '', u.pathname + u.search + u.hash);
}

function OffsetEditor({ sid, offset }: { sid: string; offset: [number | null, number | null] }) {
  const [x, setX] = useState(String(offset[0] ?? 0));
  const [y, setY] = useState(String(offset[1] ?? 0));
  useEffect(() => {
    setX(String(offset[0] ?? 0));
    setY(String(offset[1] ?? 0));
  }, [offset[0], offset[1]]);
  const apply = () => {
    const nx = Number(x), ny = Number(y);
    if (Number.isFinite(nx) && Number.isFinite(ny)) send({ type: 'merge_offset', sid, x: nx, y: ny });
  };
  return (
    <span className="kv-row kv-gap kv-offset">
      <span className="kv-muted kv-small">offset</span>
      <input className="kv-input kv-num-input" aria-label="offset x" value={x} onChange={(e) => setX(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && apply()} />
      <input className="kv-input kv-num-input" aria-label="offset y" value={y} onChange={(e) => setY(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && apply()} />
      <button className="kv-button kv-small-btn" onClick={apply}>Move</button>
    </span>
  );
}

export function MergePanel() {
  const sources = useApp((s) => s.sources);
  const prompt = useApp((s) => s.mergePrompt);
  const mergeServer = useApp((s) => s.mergeServer);
  const selfUrl = useApp((s) => s.selfUrl);
  const mergeHost = useApp((s) => s.mergeHost);
  const mergeLink = useApp((s) => s.mergeLink);
  const [uri, setUri] = useState(mergeLink ?? '');
  const [password, setPassword] = useState('');
  const [asked, setAsked] = useState<string | null>(null);
  useEffect(() => {
    if (mergeLink) setUri(mergeLink);
  }, [mergeLink]);

  const add = (e: React.FormEvent) => {
    e.preventDefault();
    // A link may name several canvases, separated by commas.
    const list = uri.split(',').map((u) => u.trim()).filter(Boolean);
    if (!list.length) return;
    // Offline, nothing goes out: the address stays for another try.
    const sent = list.every((u) => {
      expectMerge(u);
      return send({ type: 'merge_add', uri: u });
    });
    if (!sent) return;
    setAsked(list.join(', '));
    setUri('');
    if (mergeLink) forgetLink();
  };
  const dismissLink = () => {
    setUri('');
    forgetLink();
  };
  const auth = (e: React.FormEvent) => {
    e.preventDefault();
    if (!prompt) return;
    expectMerge(prompt.uri);
    send({ type: 'merge_auth', uri: prompt.uri, password });
    setPassword('');
    setApp({ mergePrompt: null });
  };
  const mergeInto = () => {
    if (!mergeServer) return;
    const self = selfUrl || location.origin;
    location.href = mergeServer.replace(/\/+$/, '') + '/?sources=' + encodeURIComponent(self);
  };
  return (
    <section className="kv-side" aria-label="Sources">
      <h2>Sources</h2>
      <ul className="kv-sources-list">
        {sources.length === 0 && <li className="kv-muted">No sources yet.</li>}
        {sources.map((s) => (
          <li key={s.sid} data-sid={s.sid} data-status={s.status} className="kv-source">
            <div className="kv-row kv-gap">
              <span className={'kv-status kv-status-' + s.status} title={s.status} />
              <strong className="kv-grow">{s.label}</strong>
              <span className="kv-muted kv-small">{s.sid} · {s.status}</span>
              <button className="kv-button kv-small-btn kv-danger" title="Remove from the canvas" onClick={() => send({ type: 'merge_remove', sid: s.sid })}>Remove</button>
            </div>
            <OffsetEditor sid={s.sid} offset={s.offset} />
          </li>
        ))}
      </ul>
      {mergeHost && <>
        <h3>Merge another canvas</h3>
        {mergeLink && (
          <p className="kv-merge-link" data-testid="merge-link">
            The link you opened asks to merge <strong>{mergeLink}</strong> into this canvas.
            Nothing is merged until you press Merge.
          </p>
        )}
        <form className="kv-row kv-gap" onSubmit={add}>
          <input className="kv-input kv-grow" aria-label="Address" placeholder="host:port or http://…" value={uri} onChange={(e) => setUri(e.target.value)} />
          <button className="kv-button" type="submit">Merge</button>
          {/* A link opened from elsewhere: one key must not merge, so the focus goes to the refusal. */}
          {mergeLink && <button className="kv-button" type="button" autoFocus onClick={dismissLink}>Not now</button>}
        </form>
      </>}
      {asked && !prompt && <p className="kv-muted kv-small">Asked to merge {asked}.</p>}
      {prompt && (
        <form className="kv-merge-auth" onSubmit={auth} aria-label="Password for the merged canvas">
          <p>{prompt.failed ? <span className="kv-error" data-testid="merge-failed">Wrong password for {prompt.label || prompt.uri}.</span>
            : <>The canvas at <strong>{prompt.label || prompt.uri}</strong> is protected.</>}</p>
          <div className="kv-row kv-gap">
            <input className="kv-input kv-grow" type="password" aria-label="Merge password" placeholder="Password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
            <button className="kv-button" type="submit">Merge</button>
            <button className="kv-button" type="button" onClick={() => setApp({ mergePrompt: null })}>Cancel</button>
          </div>
        </form>
      )}
      {mergeServer && (
        <p><button className="kv-button" onClick={mergeInto}>Merge this canvas into {mergeServer}</button></p>
      )}
    </section>
  );
}

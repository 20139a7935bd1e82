// Other canvases merged into this one, and the sources on it.
import { useEffect, useState } from 'react';
import { useApp, setApp } from '../session';
import { send } from '../net';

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
  const [uri, setUri] = useState('');
  const [password, setPassword] = useState('');
  const [asked, setAsked] = useState<string | null>(null);

  const add = (e: React.FormEvent) => {
    e.preventDefault();
    const u = uri.trim();
    if (!u) return;
    send({ type: 'merge_add', uri: u });
    setAsked(u);
    setUri('');
  };
  const auth = (e: React.FormEvent) => {
    e.preventDefault();
    if (!prompt) return;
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
        <form className="kv-row kv-gap" onSubmit={add}>
          <input className="kv-input kv-grow" aria-label="Address" placeholder="host:port or http://…" value={uri} onChange={(e) => setUri(e.target.value)} />
          <button className="kv-button" type="submit">Merge</button>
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

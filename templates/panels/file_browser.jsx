function Component({ canvas }) {
  const [listing, setListing] = useState(null);
  useEffect(() => {
    const off = canvas.onPush((value, kind) => {
      if (kind === 'post' && value && typeof value === 'object') setListing(value);
    });
    canvas.send({ event: 'ready' });
    return off;
  }, []);
  const size = (n) => {
    if (typeof n !== 'number') return '';
    const u = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return (i ? n.toFixed(1) : n) + ' ' + u[i];
  };
  const entries = listing && Array.isArray(listing.entries) ? listing.entries : [];
  return (
    <div className="kv-fill kv-col kv-files">
      <div className="kv-row kv-gap kv-files-bar">
        <button className="kv-button kv-small-btn" disabled={!listing || listing.atRoot}
          onClick={() => canvas.send({ event: 'up' })} title="Up">↑</button>
        <span className="kv-files-cwd" title={listing ? String(listing.cwd ?? '') : ''}>
          {listing ? String(listing.cwd ?? '') : 'Loading…'}
        </span>
      </div>
      <div className="kv-files-list">
        {entries.map((e) => (
          <div key={String(e.name)} role="button" tabIndex={0}
            className={'kv-files-item' + (listing.selected === e.name ? ' kv-selected' : '')}
            onDoubleClick={() => canvas.send({ event: 'open', name: e.name })}
            onKeyDown={(k) => { if (k.key === 'Enter') canvas.send({ event: 'open', name: e.name }); }}
            onClick={() => e.dir && canvas.send({ event: 'open', name: e.name })}>
            <span className={'kv-files-icon' + (e.dir ? ' kv-files-dir' : '')} aria-hidden="true" />
            <span className="kv-grow">{String(e.name)}</span>
            <span className="kv-muted kv-small">{e.dir ? '' : size(e.size)}</span>
          </div>
        ))}
        {listing && entries.length === 0 && <div className="kv-muted kv-small kv-pad">empty folder</div>}
      </div>
    </div>
  );
}

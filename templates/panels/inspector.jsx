function Component({ canvas, props }) {
  const parse = (t, d) => { try { const v = JSON.parse(String(t)); return Array.isArray(v) ? v : d; } catch (e) { return d; } };
  const cols = useMemo(() => parse(props.cols, []).filter((c) => c && typeof c.name === 'string'), [props.cols]);
  const rows = useMemo(() => parse(props.rows, []), [props.rows]);
  const [source, setSource] = useState(String(props.source ?? 'components'));
  const [active, setActive] = useState(null);
  useEffect(() => { setSource(String(props.source ?? 'components')); }, [props.source]);

  const keyOf = (r, i) => String(r && r.key != null ? r.key : r && r.name != null ? r.name : i);
  const cell = (v) => (v == null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
  return (
    <div className="kv-fill kv-col kv-inspector">
      <div className="kv-row kv-gap kv-pad-s">
        <input className="kv-input kv-grow" value={source} onChange={(e) => setSource(e.target.value)}
          onKeyDown={(e) => { if (e.key === 'Enter') canvas.send({ action: 'source', source }); }} title="What to list" />
        <button className="kv-button kv-small-btn" onClick={() => canvas.send({ action: 'refresh' })}>Refresh</button>
        <button className="kv-button kv-small-btn" onClick={() => canvas.send({ action: 'trace' })}>Trace</button>
      </div>
      <div className="kv-table-scroll kv-grow">
        <table>
          <thead><tr>{cols.map((c) => <th key={c.name}>{c.label || c.name}</th>)}</tr></thead>
          <tbody>
            {rows.map((r, i) => {
              const key = keyOf(r, i);
              return (
                <tr key={key} className={active === key ? 'kv-selected' : ''}
                  onClick={() => { setActive(key); canvas.send({ action: 'detail', key }); }}>
                  {cols.map((c) => (
                    <td key={c.name} title="Double-click to show this field"
                      onDoubleClick={(e) => { e.stopPropagation(); canvas.send({ action: 'show_field', field: c.name, key }); }}>
                      {cell(r && r[c.name])}
                    </td>
                  ))}
                </tr>
              );
            })}
          </tbody>
        </table>
        {rows.length === 0 && <div className="kv-muted kv-small kv-pad">Nothing listed. Press Refresh.</div>}
      </div>
      {props.detail ? <pre className="kv-detail">{String(props.detail)}</pre> : null}
    </div>
  );
}

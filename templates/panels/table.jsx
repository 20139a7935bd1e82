function Component({ canvas, props }) {
  const cols = Array.isArray(props.cols) ? props.cols.map(String) : [];
  const rows = Array.isArray(props.rows) ? props.rows : [];
  const numeric = Array.isArray(props.numeric) ? props.numeric : [];
  const dists = Array.isArray(props.dists) ? props.dists : [];
  const profiles = Array.isArray(props.profiles) ? props.profiles : [];
  const pageSize = Math.max(1, Math.floor(Number(props.pageSize) || 2000));

  const [sort, setSort] = useState(null); // {col, desc}
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState(() => new Set(Array.isArray(props.selected) ? props.selected : []));
  const [editing, setEditing] = useState(null); // {row, col, value}
  const anchor = useRef(null);

  useEffect(() => {
    if (Array.isArray(props.selected)) setSelected(new Set(props.selected));
  }, [props.selected]);

  // Row indexes in display order; indexes always refer to the owner's rows.
  const order = useMemo(() => {
    const idx = rows.map((_, i) => i);
    if (!sort) return idx;
    const c = sort.col;
    const num = !!numeric[c];
    idx.sort((a, b) => {
      const x = rows[a] ? rows[a][c] : null, y = rows[b] ? rows[b][c] : null;
      if (x == null && y == null) return a - b;
      if (x == null) return 1;
      if (y == null) return -1;
      const d = num ? Number(x) - Number(y) : String(x).localeCompare(String(y));
      return (sort.desc ? -d : d) || a - b;
    });
    return idx;
  }, [rows, sort, props.numeric]);

  const pages = Math.max(1, Math.ceil(order.length / pageSize));
  const p = Math.min(page, pages - 1);
  const visible = order.slice(p * pageSize, (p + 1) * pageSize);

  const choose = (i, e) => {
    let next;
    if (e.shiftKey && anchor.current != null) {
      const a = order.indexOf(anchor.current), b = order.indexOf(i);
      next = new Set(order.slice(Math.min(a, b), Math.max(a, b) + 1));
    } else if (e.ctrlKey || e.metaKey) {
      next = new Set(selected);
      if (next.has(i)) next.delete(i); else next.add(i);
      anchor.current = i;
    } else {
      next = new Set([i]);
      anchor.current = i;
    }
    setSelected(next);
    canvas.send({ selected: Array.from(next).sort((a, b) => a - b) });
  };
  const commit = () => {
    if (!editing) return;
    const { row, col, value } = editing;
    setEditing(null);
    const old = rows[row] ? rows[row][col] : null;
    const v = numeric[col] && value.trim() !== '' && isFinite(Number(value)) ? Number(value) : value;
    if (String(old ?? '') !== String(v)) canvas.send({ edited: { row, col, value: v } });
  };
  const fmt = (v) => (v == null ? '' : typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toPrecision(6).replace(/\.?0+$/, '')) : typeof v === 'object' ? JSON.stringify(v) : String(v));
  const tip = (c) => {
    const pr = profiles[c];
    if (!pr || typeof pr !== 'object') return undefined;
    return Object.keys(pr).map((k) => k + ': ' + fmt(pr[k])).join('\n');
  };
  const bars = (c) => {
    const d = dists[c];
    if (!d || !Array.isArray(d.bins) || !d.bins.length) return null;
    const top = Math.max(...d.bins.map(Number), 1);
    return (
      <div className="kv-dist">
        {d.bins.map((b, i) => <span key={i} style={{ height: Math.max(2, (Number(b) / top) * 100) + '%' }} />)}
      </div>
    );
  };
  return (
    <div className="kv-fill kv-col kv-table">
      <div className="kv-table-scroll">
        <table>
          <thead>
            <tr>
              {cols.map((c, ci) => (
                <th key={ci} title={tip(ci)} className={numeric[ci] ? 'kv-num' : ''}
                  onClick={() => setSort(sort && sort.col === ci ? (sort.desc ? null : { col: ci, desc: true }) : { col: ci, desc: false })}>
                  <div className="kv-th">
                    <span>{c}{sort && sort.col === ci ? (sort.desc ? ' ▾' : ' ▴') : ''}</span>
                    {bars(ci)}
                  </div>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {visible.map((ri) => (
              <tr key={ri} className={selected.has(ri) ? 'kv-selected' : ''} onClick={(e) => choose(ri, e)}>
                {cols.map((_, ci) => (
                  <td key={ci} className={numeric[ci] ? 'kv-num' : ''}
                    onDoubleClick={() => setEditing({ row: ri, col: ci, value: fmt(rows[ri] && rows[ri][ci]) })}>
                    {editing && editing.row === ri && editing.col === ci
                      ? <input autoFocus className="kv-cell-edit" value={editing.value}
                          onChange={(e) => setEditing({ ...editing, value: e.target.value })}
                          onBlur={commit}
                          onKeyDown={(e) => { if (e.key === 'Enter') commit(); if (e.key === 'Escape') setEditing(null); }} />
                      : fmt(rows[ri] && rows[ri][ci])}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="kv-row kv-gap kv-table-foot">
        <span className="kv-muted kv-small">{rows.length} rows{selected.size ? ' · ' + selected.size + ' selected' : ''}</span>
        {pages > 1 && (
          <span className="kv-row kv-gap">
            <button className="kv-button kv-small-btn" disabled={p === 0} onClick={() => setPage(p - 1)}>‹</button>
            <span className="kv-small">{p + 1} / {pages}</span>
            <button className="kv-button kv-small-btn" disabled={p >= pages - 1} onClick={() => setPage(p + 1)}>›</button>
          </span>
        )}
      </div>
    </div>
  );
}

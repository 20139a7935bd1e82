function Component({ props }) {
  const input = useRef(null);
  const [status, setStatus] = useState('');
  const [error, setError] = useState(false);
  const [drag, setDrag] = useState(false);

  const send = async (files) => {
    const url = String(props.url ?? '');
    if (!url) { setError(true); setStatus('no upload target'); return; }
    setError(false);
    const done = [];
    try {
      for (const f of files) {
        setStatus('Uploading ' + f.name + '…');
        const sep = url.includes('?') ? '&' : '?';
        const res = await fetch(url + sep + 'name=' + encodeURIComponent(f.name), {
          method: 'POST',
          body: f,
          headers: { 'Content-Type': f.type || 'application/octet-stream' },
          credentials: 'same-origin',
        });
        if (!res.ok) throw new Error((await res.text()) || 'upload failed (' + res.status + ')');
        const ack = await res.json().catch(() => ({}));
        done.push(typeof ack.name === 'string' ? ack.name : f.name);
      }
      setStatus('Uploaded ' + done.join(', '));
    } catch (e) {
      setError(true);
      setStatus(String((e && e.message) || e));
    }
  };
  const pick = (e) => {
    const files = Array.from(e.target.files || []);
    e.target.value = '';
    if (files.length) send(files);
  };
  return (
    <div className={'kv-fill kv-col kv-center kv-drop' + (drag ? ' kv-drop-on' : '')}
      onDragOver={(e) => { e.preventDefault(); setDrag(true); }}
      onDragLeave={() => setDrag(false)}
      onDrop={(e) => { e.preventDefault(); setDrag(false); const f = Array.from(e.dataTransfer.files || []); if (f.length) send(props.multiple ? f : f.slice(0, 1)); }}>
      <input ref={input} type="file" hidden accept={props.accept || undefined}
        multiple={!!props.multiple} onChange={pick} />
      <button className="kv-button" onClick={() => input.current && input.current.click()}>
        {props.text || 'Choose a file'}
      </button>
      <div className={error ? 'kv-error' : 'kv-muted kv-small'}>{status || 'or drop it here'}</div>
    </div>
  );
}

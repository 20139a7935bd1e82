function Component({ canvas, props }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const click = async () => {
    setBusy(true);
    setError('');
    try {
      const res = await canvas.request('click', {});
      if (!res || typeof res.url !== 'string') throw new Error('the owner sent no link');
      const a = document.createElement('a');
      a.href = res.url;
      a.download = typeof res.filename === 'string' ? res.filename : '';
      document.body.appendChild(a);
      a.click();
      a.remove();
    } catch (e) {
      setError(String((e && e.message) || e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="kv-fill kv-center kv-col">
      <button className="kv-button kv-wide" disabled={busy} onClick={click}>
        {busy ? 'Preparing…' : (props.text || 'Download')}
      </button>
      {error && <div className="kv-error">{error}</div>}
    </div>
  );
}

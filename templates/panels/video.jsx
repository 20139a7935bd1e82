function Component({ canvas }) {
  const ref = useRef(null);
  const [frames, setFrames] = useState(0);
  useEffect(() => {
    let n = 0;
    let painting = false;
    let next = null;
    // Keep only the newest frame while one is being decoded.
    const paint = async (bytes) => {
      if (painting) { next = bytes; return; }
      painting = true;
      try { await canvas.paintFrame(ref.current, bytes, 'image/jpeg'); } catch (e) { /* a bad frame is skipped */ }
      painting = false;
      n += 1;
      if (n === 1 || n % 15 === 0) setFrames(n);
      if (next) { const b = next; next = null; paint(b); }
    };
    return canvas.onFrame((bytes) => paint(bytes));
  }, []);
  return (
    <div className="kv-fill kv-center kv-video">
      <canvas ref={ref} data-frames={frames} style={{ maxWidth: '100%', maxHeight: '100%', display: frames ? 'block' : 'none' }} />
      {!frames && <span className="kv-muted">waiting for video…</span>}
    </div>
  );
}

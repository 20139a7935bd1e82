function Component({ canvas, props }) {
  const [on, setOn] = useState(false);
  const [level, setLevel] = useState(0);
  const audio = useRef(null);
  const cfg = useRef(props);
  cfg.current = props;

  useEffect(() => canvas.onFrame((bytes) => {
    const a = audio.current;
    const channels = Math.max(1, Math.floor(Number(cfg.current.channels) || 1));
    const rate = Math.max(3000, Number(cfg.current.sampleRate) || 16000);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength & ~1);
    const frames = Math.floor(view.byteLength / 2 / channels);
    if (!frames) return;
    let peak = 0;
    const data = [];
    for (let c = 0; c < channels; c++) data.push(new Float32Array(frames));
    for (let i = 0; i < frames; i++) {
      for (let c = 0; c < channels; c++) {
        const s = view.getInt16((i * channels + c) * 2, true) / 32768;
        data[c][i] = s;
        if (Math.abs(s) > peak) peak = Math.abs(s);
      }
    }
    setLevel(peak);
    if (!a) return;
    const buf = a.ctx.createBuffer(channels, frames, rate);
    data.forEach((d, c) => buf.copyToChannel(d, c));
    const src = a.ctx.createBufferSource();
    src.buffer = buf;
    src.connect(a.ctx.destination);
    // Play gap-free; start over a little ahead when the queue ran dry.
    const now = a.ctx.currentTime;
    if (a.next < now + 0.02) a.next = now + 0.08;
    src.start(a.next);
    a.next += buf.duration;
  }), []);

  useEffect(() => () => { if (audio.current) audio.current.ctx.close(); }, []);

  const toggle = () => {
    if (on) {
      audio.current.ctx.close();
      audio.current = null;
      setOn(false);
    } else {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      audio.current = { ctx: new Ctx(), next: 0 };
      setOn(true);
    }
  };
  return (
    <div className="kv-fill kv-col kv-center kv-pad">
      <button className="kv-button" onClick={toggle}>{on ? '■ Mute' : '▶ Listen'}</button>
      <div className="kv-meter"><div style={{ width: Math.min(100, level * 100) + '%' }} /></div>
      <div className="kv-muted kv-small">{props.sampleRate || 16000} Hz · {props.channels || 1} ch</div>
    </div>
  );
}

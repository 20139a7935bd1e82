function Component({ canvas, props }) {
  const num = (v, d) => (typeof v === 'number' && isFinite(v) ? v : d);
  const min = num(props.min, 0);
  const max = num(props.max, 100);
  const step = num(props.step, 1) || 1;
  const [value, setValue] = useState(num(props.value, 0));
  const dragging = useRef(false);
  const lastSent = useRef(null);

  // Follow the owner unless the user is dragging right now.
  useEffect(() => { if (!dragging.current) setValue(num(props.value, 0)); }, [props.value]);

  const emit = (v) => {
    if (lastSent.current === v) return;
    lastSent.current = v;
    canvas.send({ value: v });
  };
  const onInput = (e) => {
    const v = Number(e.target.value);
    setValue(v);
    if (!props.on_release) emit(v);
  };
  const release = () => {
    dragging.current = false;
    if (props.on_release) emit(value);
  };
  const reset = () => {
    const v = num(props.default, min);
    setValue(v);
    emit(v);
  };
  const decimals = (String(step).split('.')[1] || '').length;
  const pct = max > min ? ((value - min) / (max - min)) * 100 : 0;
  return (
    <div className="kv-fill kv-slider">
      <div className="kv-row">
        <span className="kv-muted">{min}</span>
        <span className="kv-value">{value.toFixed(decimals)}</span>
        <span className="kv-muted">{max}</span>
      </div>
      <input type="range" min={min} max={max} step={step} value={value}
        style={{ '--pct': pct + '%' }}
        onPointerDown={() => { dragging.current = true; }}
        onPointerUp={release} onKeyUp={release} onChange={onInput} onDoubleClick={reset} />
    </div>
  );
}

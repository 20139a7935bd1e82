function Component({ canvas, props }) {
  const [value, setValue] = useState(String(props.value ?? ''));
  const focused = useRef(false);
  const sent = useRef(String(props.value ?? ''));

  useEffect(() => {
    const v = String(props.value ?? '');
    sent.current = v;
    if (!focused.current) setValue(v);
  }, [props.value]);

  const commit = () => {
    if (value === sent.current) return;
    sent.current = value;
    canvas.send({ value });
  };
  const onKeyDown = (e) => {
    if (e.key !== 'Enter') return;
    if (props.multiline && !(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    sent.current = null;
    commit();
  };
  const common = {
    className: 'kv-input kv-wide',
    value,
    placeholder: String(props.placeholder ?? ''),
    onChange: (e) => setValue(e.target.value),
    onFocus: () => { focused.current = true; },
    onBlur: () => { focused.current = false; commit(); },
    onKeyDown,
  };
  return (
    <div className="kv-fill kv-center kv-pad">
      {props.multiline ? <textarea rows={4} {...common} /> : <input type="text" {...common} />}
    </div>
  );
}

function Component({ canvas, props }) {
  const options = Array.isArray(props.options) ? props.options.map(String) : [];
  const [value, setValue] = useState(String(props.value ?? ''));
  useEffect(() => { setValue(String(props.value ?? '')); }, [props.value]);
  const pick = (o) => {
    if (o === value) return;
    setValue(o);
    canvas.send({ value: o });
  };
  return (
    <div className="kv-fill kv-center kv-pad">
      <div className="kv-segmented" role="radiogroup">
        {options.map((o) => (
          <button key={o} role="radio" aria-checked={o === value}
            className={o === value ? 'kv-seg kv-seg-on' : 'kv-seg'} onClick={() => pick(o)}>
            {o}
          </button>
        ))}
      </div>
    </div>
  );
}

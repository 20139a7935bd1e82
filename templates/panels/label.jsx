function Component({ props }) {
  return (
    <div className="kv-fill kv-label">
      {String(props.text ?? '')}
    </div>
  );
}

function Component({ canvas, props }) {
  return (
    <div className="kv-fill kv-center">
      <button className="kv-button kv-wide" onClick={() => canvas.send({})}>
        {props.text}
      </button>
    </div>
  );
}

function Component({ props }) {
  const src = String(props.src ?? '');
  const empty = src === '' || /^data:[^,]*,$/.test(src);
  return (
    <div className="kv-fill kv-center kv-image">
      {empty
        ? <span className="kv-muted">no image</span>
        : <img src={src} alt="" draggable={false}
            style={{ width: '100%', height: '100%', objectFit: props.fit || 'contain' }} />}
    </div>
  );
}

function Component({ props }) {
  const url = String(props.url ?? '');
  const ok = /^https?:\/\//i.test(url) || url.startsWith('/');
  return ok
    ? <iframe className="kv-fill kv-frame" src={url} title={url}
        sandbox="allow-scripts allow-same-origin allow-forms allow-popups" referrerPolicy="no-referrer" />
    : <div className="kv-fill kv-center kv-muted">no page</div>;
}

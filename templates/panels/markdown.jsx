// The owner renders the markdown to HTML. What it sends may quote text from
// anywhere, so scripts, frames, event attributes and script URLs are dropped.
const DROP = 'script,iframe,object,embed,frame,frameset,base,meta,link,form';

function clean(html) {
  const doc = new DOMParser().parseFromString(String(html), 'text/html');
  doc.querySelectorAll(DROP).forEach((n) => n.remove());
  doc.body.querySelectorAll('*').forEach((el) => {
    for (const a of Array.from(el.attributes)) {
      const name = a.name.toLowerCase();
      const scripted = /^\s*(javascript|vbscript):/i.test(a.value) || /^\s*data:text\/html/i.test(a.value);
      if (name.startsWith('on') || (scripted && ['href', 'src', 'xlink:href', 'action', 'formaction'].includes(name))) {
        el.removeAttribute(a.name);
      }
    }
    if (el.tagName === 'A') {
      el.setAttribute('target', '_blank');
      el.setAttribute('rel', 'noopener noreferrer');
    }
  });
  return doc.body.innerHTML;
}

function Component({ props }) {
  const html = useMemo(() => clean(props.html ?? ''), [props.html]);
  return <div className="kv-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}

function Component({ canvas }) {
  const [messages, setMessages] = useState(() => canvas.chat.history());
  const [text, setText] = useState('');
  const list = useRef(null);
  useEffect(() => canvas.chat.subscribe(setMessages), []);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages]);
  const submit = (e) => {
    e.preventDefault();
    if (text.trim() === '') return;
    canvas.chat(text);
    setText('');
  };
  const time = (ts) => new Date(ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return (
    <div className="kv-fill kv-col kv-chat">
      <div ref={list} className="kv-chat-list">
        {messages.length === 0 && <div className="kv-muted kv-small">No messages yet.</div>}
        {messages.map((m) => (
          <div key={m.msgId} className="kv-chat-msg">
            <span className="kv-chat-name" style={{ color: m.color }}>{m.name}</span>
            <span className="kv-muted kv-small"> {time(m.ts)}</span>
            <div className="kv-chat-text">{m.text}</div>
          </div>
        ))}
      </div>
      <form className="kv-row kv-gap" onSubmit={submit}>
        <input className="kv-input kv-grow" value={text} placeholder="Message" onChange={(e) => setText(e.target.value)} />
        <button className="kv-button" type="submit">Send</button>
      </form>
    </div>
  );
}

import { useEffect, useRef, useState } from 'react';
import { useApp } from '../session';
import { send } from '../net';

export function ChatPanel() {
  const chat = useApp((s) => s.chat);
  const [text, setText] = useState('');
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [chat]);
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!text.trim()) return;
    if (send({ type: 'chat', text })) setText('');
  };
  return (
    <section className="kv-side kv-side-chat" aria-label="Chat">
      <h2>Chat</h2>
      <div className="kv-chat-log" ref={list}>
        {chat.length === 0 && <p className="kv-muted">No messages yet.</p>}
        {chat.map((m) => (
          <div key={m.msgId} className="kv-chat-line" data-msg-id={m.msgId}>
            <span className="kv-chat-who" style={{ color: m.color }}>{m.name}</span>
            <time className="kv-muted">{new Date(m.ts).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}</time>
            <div className="kv-chat-body">{m.text}</div>
          </div>
        ))}
      </div>
      <form className="kv-row kv-gap" onSubmit={submit}>
        <input className="kv-input kv-grow" aria-label="Message" placeholder="Message" value={text} onChange={(e) => setText(e.target.value)} />
        <button className="kv-button" type="submit">Send</button>
      </form>
    </section>
  );
}

// Connection state, the people and programs here, and one's own name. On a
// narrow screen the panel tabs fold into a menu so that every one stays reachable.
import { useEffect, useRef, useState } from 'react';
import { unreadCount, useApp } from '../session';
import { send } from '../net';
import { saveIdentity, loadIdentity } from '../connection';
import { toCanvas } from '../canvas/camera';
import { avatarText, inkOn } from './names';

export function TopBar({ onToggle, open }: { onToggle(which: string): void; open: string | null }) {
  const conn = useApp((s) => s.conn);
  const presence = useApp((s) => s.presence);
  const you = useApp((s) => s.you);
  const auth = useApp((s) => s.auth);
  const uiHosting = useApp((s) => s.uiHosting);
  const uiGraveyard = useApp((s) => s.uiGraveyard);
  const uiInspector = useApp((s) => s.uiInspector);
  const unread = useApp(unreadCount);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState('');
  const [menu, setMenu] = useState(false);
  const bar = useRef<HTMLDivElement>(null);
  const me = presence.find((p) => p.id === you?.id);
  const people = presence.filter((p) => p.device !== 'process');
  const programs = presence.filter((p) => p.device === 'process');

  // The folded menu closes on a press anywhere else and on Escape.
  useEffect(() => {
    if (!menu) return;
    const away = (e: PointerEvent) => {
      if (!bar.current?.contains(e.target as Node)) setMenu(false);
    };
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setMenu(false);
    document.addEventListener('pointerdown', away, true);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('pointerdown', away, true);
      document.removeEventListener('keydown', esc);
    };
  }, [menu]);

  const rename = () => {
    setRenaming(false);
    const n = name.trim();
    if (!n) return;
    send({ type: 'set_name', name: n });
    saveIdentity({ ...loadIdentity(), name: n });
  };
  const inspector = () => {
    setMenu(false);
    send({ type: 'ui', action: 'toggle_inspector', center: centre() });
  };
  const tab = (key: string, label: string, extra?: string) => (
    <button className={'kv-tab' + (open === key ? ' kv-tab-on' : '')} data-open={key} onClick={() => { setMenu(false); onToggle(key); }}>
      {label}{extra ? <span className="kv-badge" data-testid={key + '-badge'}>{extra}</span> : null}
    </button>
  );
  return (
    <div className="kv-topbar" ref={bar}>
      <div className="kv-brand">korvel</div>
      <div className={'kv-conn kv-conn-' + conn} data-conn={conn} title={conn === 'open' ? 'Connected' : conn === 'connecting' ? 'Connecting…' : 'Offline: reconnecting'}>
        <span className="kv-dot" /><span className="kv-conn-text">{conn === 'open' ? 'live' : conn === 'connecting' ? 'connecting…' : 'offline'}</span>
      </div>
      <div className="kv-grow" />
      <div className="kv-presence" aria-label="Here now">
        {people.map((p) => (
          <span key={p.id} className="kv-avatar" data-viewer-id={p.id} style={{ background: p.color, color: inkOn(p.color) }}
            title={`${p.name}${p.role ? ' (' + p.role + ')' : ''}${p.id === you?.id ? ' — you' : ''}`}>
            {avatarText(p.name)}
          </span>
        ))}
        {programs.length > 0 && (
          <span className="kv-sources" title={programs.map((p) => p.name).join(', ')}>⚙ {programs.length}</span>
        )}
      </div>
      {renaming ? (
        <input className="kv-input kv-name-input" autoFocus value={name} onChange={(e) => setName(e.target.value)}
          onBlur={rename} onKeyDown={(e) => { if (e.key === 'Enter') rename(); if (e.key === 'Escape') setRenaming(false); }} />
      ) : (
        <button className="kv-me" title="Change your name" onClick={() => { setName(me?.name ?? you?.name ?? ''); setRenaming(true); }}>
          <span className="kv-dot" style={{ background: you?.color }} /><span className="kv-me-name">{me?.name ?? you?.name ?? '…'}</span>
        </button>
      )}
      <button className={'kv-tab kv-menu-button' + (menu ? ' kv-tab-on' : '')} aria-expanded={menu} aria-haspopup="true"
        aria-label="Menu" onClick={() => setMenu((m) => !m)}>
        ☰{unread > 0 && !menu ? <span className="kv-badge">{unread}</span> : null}
      </button>
      <div className={'kv-tabs' + (menu ? ' kv-tabs-open' : '')}>
        {tab('chat', 'Chat', unread ? String(unread) : undefined)}
        {tab('merge', 'Sources')}
        {uiHosting && tab('hosting', 'Share')}
        {uiGraveyard && tab('graveyard', 'Deleted')}
        {uiInspector && <button className="kv-tab" onClick={inspector} title="Show or hide the inspector">Inspector</button>}
        {auth && <a className="kv-tab" href="/__logout__" title="Log out">Log out</a>}
      </div>
    </div>
  );
}

// The canvas point at the middle of the screen, where the inspector opens.
function centre() {
  const [x, y] = toCanvas(window.innerWidth / 2, window.innerHeight / 2);
  return { x: Math.round(x), y: Math.round(y) };
}

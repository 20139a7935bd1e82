import { useEffect, useLayoutEffect, useState } from 'react';
import { CanvasView } from './canvas/CanvasView';
import { Toolbar } from './ui/Toolbar';
import { TopBar } from './ui/TopBar';
import { ChatPanel } from './ui/ChatPanel';
import { HostingPanel } from './ui/HostingPanel';
import { MergePanel } from './ui/MergePanel';
import { GraveyardPanel } from './ui/GraveyardPanel';
import { markChatRead, useApp } from './session';
import { resetView } from './canvas/camera';

export function App() {
  const [open, setOpen] = useState<string | null>(null);
  const conn = useApp((s) => s.conn);
  const welcomed = useApp((s) => s.welcomed);
  const uiHosting = useApp((s) => s.uiHosting);
  const uiGraveyard = useApp((s) => s.uiGraveyard);
  const prompt = useApp((s) => s.mergePrompt);
  const mergeLink = useApp((s) => s.mergeLink);
  const chat = useApp((s) => s.chat);
  const notice = useApp((s) => s.notice);

  // A password request for a merge, or a link that asks for one, opens the sources panel.
  useEffect(() => {
    if (prompt || mergeLink) setOpen('merge');
  }, [prompt, mergeLink]);
  useEffect(() => {
    if ((open === 'hosting' && !uiHosting) || (open === 'graveyard' && !uiGraveyard)) setOpen(null);
  }, [open, uiHosting, uiGraveyard]);
  // What arrives while the chat is open is read.
  useEffect(() => {
    if (open === 'chat') markChatRead();
  }, [open, chat]);

  // The first view is the home view, laid out against the bars before the
  // first paint, so that what is at the origin shows whole below the top bar.
  // What follows the camera subscribes only after this paint: rendering again
  // here, before it, lets the canvas read the home view.
  const [, setHome] = useState(false);
  useLayoutEffect(() => {
    resetView();
    setHome(true);
  }, []);

  // The bars come first in the document, so that Tab reaches them before the
  // panels; they stay above the canvas whatever the order.
  return (
    <div className="kv-app">
      <TopBar open={open} onToggle={(k) => setOpen((o) => (o === k ? null : k))} />
      <Toolbar />
      <CanvasView />
      {open === 'chat' && <ChatPanel />}
      {open === 'merge' && <MergePanel />}
      {open === 'hosting' && uiHosting && <HostingPanel />}
      {open === 'graveyard' && uiGraveyard && <GraveyardPanel />}
      {welcomed && conn !== 'open' && <div className="kv-banner" role="status">Connection lost — reconnecting…</div>}
      {!welcomed && conn !== 'open' && <div className="kv-banner" role="status">Connecting…</div>}
      {notice && <div className="kv-banner kv-notice" role="status" data-testid="notice">{notice}</div>}
    </div>
  );
}

// On a protected canvas the daemon ends the session at /__logout__ and sends
// the browser to the login page, so this page is only seen on an open canvas,
// which keeps no logins.
export function LoggedOut() {
  return (
    <div className="kv-loggedout">
      <h1>You have left the canvas</h1>
      <p className="kv-muted" data-testid="logout-note">
        This canvas asks for no password: anyone who can reach it may open it, so there is no login to end.
      </p>
      <a className="kv-button" href="/">Back to the canvas</a>
    </div>
  );
}

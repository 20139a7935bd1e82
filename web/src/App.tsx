import { useEffect, useState } from 'react';
import { CanvasView } from './canvas/CanvasView';
import { Toolbar } from './ui/Toolbar';
import { TopBar } from './ui/TopBar';
import { ChatPanel } from './ui/ChatPanel';
import { HostingPanel } from './ui/HostingPanel';
import { MergePanel } from './ui/MergePanel';
import { GraveyardPanel } from './ui/GraveyardPanel';
import { useApp } from './session';

export function App() {
  const [open, setOpen] = useState<string | null>(null);
  const conn = useApp((s) => s.conn);
  const welcomed = useApp((s) => s.welcomed);
  const uiHosting = useApp((s) => s.uiHosting);
  const uiGraveyard = useApp((s) => s.uiGraveyard);
  const prompt = useApp((s) => s.mergePrompt);

  // A password request for a merge opens the sources panel.
  useEffect(() => {
    if (prompt) setOpen('merge');
  }, [prompt]);
  useEffect(() => {
    if ((open === 'hosting' && !uiHosting) || (open === 'graveyard' && !uiGraveyard)) setOpen(null);
  }, [open, uiHosting, uiGraveyard]);

  return (
    <div className="kv-app">
      <CanvasView />
      <TopBar open={open} onToggle={(k) => setOpen((o) => (o === k ? null : k))} />
      <Toolbar />
      {open === 'chat' && <ChatPanel />}
      {open === 'merge' && <MergePanel />}
      {open === 'hosting' && uiHosting && <HostingPanel />}
      {open === 'graveyard' && uiGraveyard && <GraveyardPanel />}
      {welcomed && conn !== 'open' && <div className="kv-banner" role="status">Connection lost — reconnecting…</div>}
      {!welcomed && conn !== 'open' && <div className="kv-banner" role="status">Connecting…</div>}
    </div>
  );
}

export function LoggedOut() {
  return (
    <div className="kv-loggedout">
      <h1>You have left the canvas</h1>
      <p className="kv-muted">Close this tab to end your login.</p>
      <a className="kv-button" href="/">Back to the canvas</a>
    </div>
  );
}

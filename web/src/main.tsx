import '@fontsource-variable/inter';
import './styles.css';
import { createRoot } from 'react-dom/client';
import { App, LoggedOut } from './App';
import { startConnection } from './net';
import { onBinary, onMessage } from './dispatch';
import { setApp } from './session';

const root = createRoot(document.getElementById('root')!);

if (location.pathname.replace(/\/+$/, '') === '/__logout__') {
  try {
    sessionStorage.clear();
  } catch {
    /* nothing kept */
  }
  root.render(<LoggedOut />);
} else {
  startConnection({ onMessage, onBinary, onState: (conn) => setApp({ conn }) });
  root.render(<App />);
}

// The splash stays until the first paint of the app.
requestAnimationFrame(() => document.getElementById('splash')?.remove());

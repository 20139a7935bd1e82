// Runs in a React panels' frame once its bridge is there: takes the page's
// styles and fonts, then runs the panels' runtime (panel-frame.ts), all of
// which the page hands over, since the frame may fetch nothing itself.
import type { FrameGlobals } from '../frameProtocol';

const host = (window as Window & FrameGlobals).__kvHost!;
Promise.all([host.asset('styles'), host.asset('runtime')]).then(([styles, runtime]) => {
  const st = document.createElement('style');
  st.textContent = styles.css;
  document.head.insertBefore(st, document.head.firstChild);
  styles.fonts.forEach((f) => {
    try {
      document.fonts.add(new FontFace(f.family, f.data, { weight: f.weight, style: f.style, unicodeRange: f.unicodeRange }));
    } catch {
      /* a face the browser refuses: the text falls back to the system font */
    }
  });
  const s = document.createElement('script');
  s.textContent = runtime;
  document.body.appendChild(s);
}, (e: Error) => host.post({ op: 'failed', message: 'could not load the panel runtime: ' + e.message }));

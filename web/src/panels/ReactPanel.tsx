// Runs a "React" panel in a sandboxed frame of its own: the page hands the
// frame the React runtime (and Plotly when asked), the frame runs the
// compiled panel source and reaches the page only through the panel bridge.
// Props, data and plot updates are posted into it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { compilePanel } from './compile';
import { assetText, frameStyles, parseLibs, unknownLib } from './libs';
import { bridgeScript } from './bridge';
import { newToken, themeVars as themeOf, useFrameBridge, useFrameTurn } from './frameHost';
import type { PanelApi } from './api';
import type { PanelRecord } from '../canvas/store';

const FRAME_STYLE = 'html,body,#root{background:transparent}#root{display:flex;flex-direction:column}';

// Takes the page's styles and fonts, then runs the runtime the page hands over.
const LOADER = `Promise.all([__kvHost.asset('styles'), __kvHost.asset('runtime')]).then(function (a) {
  var st = document.createElement('style'); st.textContent = a[0].css; document.head.insertBefore(st, document.head.firstChild);
  a[0].fonts.forEach(function (f) {
    try { document.fonts.add(new FontFace(f.family, f.data, { weight: f.weight, style: f.style, unicodeRange: f.unicodeRange })); } catch (e) {}
  });
  var s = document.createElement('script'); s.textContent = a[1]; document.body.appendChild(s);
}, function (e) { __kvHost.post({ op: 'failed', message: 'could not load the panel runtime: ' + e.message }); });`;

const json = (v: unknown) => JSON.stringify(v).replace(/</g, '\\u003c');

function frameDoc(token: string, code: string, libs: string[], panel: PanelRecord, autoHeight: boolean) {
  const bridge = bridgeScript({ token, id: panel.id, data: panel.data, forwardWheel: false, origin: location.origin, base: location.href });
  const boot = { code, libs, data: panel.data, plot: panel.plot, theme: themeOf(panel.data), autoHeight };
  return `<!doctype html><html><head><meta charset="utf-8"><meta name="color-scheme" content="dark">`
    + `<style>${FRAME_STYLE}</style>${bridge}<script>window.__kvBoot = ${json(boot)};</script></head>`
    + `<body><div id="root" class="kv-panel-body"></div>`
    + `<script>${LOADER}</script></body></html>`;
}

export function ReactPanel({ panel, api, onError }: { panel: PanelRecord; api: PanelApi; onError(m: string): void }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const source = typeof panel.props.source === 'string' ? panel.props.source : '';
  const libsText = JSON.stringify(parseLibs(panel.props.libs));
  const autoHeight = panel.props.autoH === true;
  const [failure, setFailure] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [height, setHeight] = useState(0);
  const turn = useFrameTurn();

  // The frame is rebuilt only when the code or its libraries change.
  const built = useMemo(() => {
    const libs = JSON.parse(libsText) as string[];
    const bad = unknownLib(libs);
    if (bad !== null) return { error: `could not load ${libsText}: unknown library "${bad}"` };
    try {
      const code = compilePanel(source);
      const token = newToken();
      return { token, doc: frameDoc(token, code, libs, panel, autoHeight) };
    } catch (e) {
      return { error: String((e as Error)?.message ?? e) };
    }
  }, [source, libsText, autoHeight]);

  useEffect(() => {
    setShown(false);
    setFailure(built.error ?? null);
    if (built.error) onError(built.error);
  }, [built]);

  const post = useRef<((m: object) => void) | null>(null);
  const sendProps = () => post.current?.({ kind: 'props', data: panel.data, plot: panel.plot, theme: themeOf(panel.data) });
  useFrameBridge(ref, turn ? built.token ?? '' : '', panel.id, api, {
    // An uncaught error in a handler is reported to the owner; the panel stays.
    onError,
    onOther(m, reply) {
      if (m.op === 'asset') (m.args === 'styles' ? frameStyles() : assetText(m.args)).then((t) => reply(t), (e) => reply(null, String(e?.message ?? e)));
      else if (m.op === 'failed') {
        const text = String(m.message);
        setFailure(text);
        onError(text);
      } else if (m.op === 'rendered') {
        setShown(true);
        setFailure(null);
      } else if (m.op === 'height' && typeof m.h === 'number') setHeight(m.h);
    },
    onReady(toFrame) {
      post.current = toFrame;
    },
  });
  // Data and plot changes go to the running frame; it renders them itself.
  useEffect(sendProps, [panel.data, panel.plot]);

  if (!built.token) return <div className="kv-panel-error kv-panel-error-overlay" role="alert"><strong>This panel failed</strong><pre>{built.error}</pre></div>;
  return (
    <div className="kv-fill" style={{ position: 'relative', minHeight: autoHeight ? height : undefined }}>
      {turn && <iframe ref={ref} key={built.token} className="kv-frame" title={panel.id} srcDoc={built.doc}
        sandbox="allow-scripts allow-forms allow-popups" onLoad={sendProps}
        style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', visibility: shown ? undefined : 'hidden' }} />}
      {!shown && !failure && <div className="kv-fill kv-center kv-muted kv-small kv-panel-loading">Loading…</div>}
      {failure && <div className="kv-panel-error kv-panel-error-overlay" role="alert"><strong>This panel failed</strong><pre>{failure}</pre></div>}
    </div>
  );
}

// The frame's side of the panel bridge (runtime/frame-bridge.ts), written
// into each panel frame's document ahead of the panel's own code, with the
// frame's configuration. A frame cannot fetch it: it has no cookie.
import BRIDGE from './runtime/frame-bridge.ts?frame-script';
import type { BridgeConfig } from './frameProtocol';

/** The bridge of a frame that holds one panel: `canvas` and `__kvHost` are that panel's. */
export function bridgeScript(o: Omit<BridgeConfig, 'shared'>) {
  return bridgeTag(o);
}

/**
 * The bridge of a frame shared by several panels: `__kvHost` is the frame's,
 * and `__kvMake(cfg)` gives each panel its own `{ canvas, host }`.
 */
export function sharedBridgeScript(o: Omit<BridgeConfig, 'id' | 'data' | 'shared'>) {
  return bridgeTag({ ...o, id: '', data: {}, shared: true });
}

function bridgeTag(cfg: BridgeConfig) {
  return `<script>(function () {\n${BRIDGE}\n__kvScript.install(${JSON.stringify(cfg).replace(/</g, '\\u003c')});\n})();</` + `script>`;
}

const RESET = `<meta name="color-scheme" content="dark"><style>:root{color-scheme:dark}html,body{margin:0;padding:0;height:100%;background:transparent;color:#e4e4e7;
font:13px/1.45 "Inter Variable",system-ui,sans-serif;-webkit-font-smoothing:antialiased}*{box-sizing:border-box}</style>`;

/** The frame's document: a bare fragment is wrapped, and the bridge goes first. */
export function frameDocument(html: string, bridge: string) {
  const full = /<html[\s>]/i.test(html) || /^\s*<!doctype/i.test(html);
  if (!full) return `<!doctype html><html><head><meta charset="utf-8">${RESET}${bridge}</head><body>${html}</body></html>`;
  const definesCanvas = /window\.canvas\s*=/.test(html);
  if (definesCanvas) return html;
  const m = /<head[^>]*>/i.exec(html);
  if (m) return html.slice(0, m.index + m[0].length) + bridge + html.slice(m.index + m[0].length);
  return html.replace(/<html[^>]*>/i, (t) => t + '<head>' + bridge + '</head>');
}

// The runtime of a React panel's frame, loaded there as a classic script from
// the daemon's hashed assets (so the browser fetches and compiles it once).
// The frame's bridge script runs first and defines `canvas` and `__kvHost`;
// the page gives the compiled panel code, its libraries and its props.
import * as React from 'react';
import { createRoot } from 'react-dom/client';
import { toPng } from 'html-to-image';

interface Host {
  onProps(fn: (m: { data?: unknown; plot?: unknown; theme?: unknown }) => void): () => void;
  post(m: object): void;
  report(e: unknown): void;
  asset(name: string): Promise<string>;
  snapshot: null | (() => Promise<string | null>);
}
interface Boot {
  code: string;
  libs: string[];
  data: Record<string, unknown>;
  plot: unknown;
  theme: Record<string, string>;
  autoHeight: boolean;
}
type W = Window & { __kvHost: Host; __kvBoot: Boot; canvas: unknown; Plotly?: unknown };
const w = window as unknown as W;
const host = w.__kvHost;
const boot = w.__kvBoot;

const HOOKS = ['useState', 'useEffect', 'useRef', 'useMemo', 'useCallback', 'useLayoutEffect', 'useReducer', 'useContext', 'useId'] as const;

/** Runs a library's text, which the page hands over, as a classic script. */
async function loadScript(name: string): Promise<void> {
  const text = await host.asset(name);
  const s = document.createElement('script');
  s.textContent = text;
  document.head.appendChild(s);
}

// Libraries a panel asks for in its "libs", named as the panel expects.
const LIBS: Record<string, () => Promise<[string, unknown]>> = {
  plotly: async () => {
    if (!w.Plotly) await loadScript('plotly');
    return ['Plotly', w.Plotly];
  },
};

async function loadLibs(names: string[]) {
  const out: Record<string, unknown> = {};
  for (const n of names) {
    const load = LIBS[n.toLowerCase()];
    if (!load) throw new Error(`unknown library "${n}"`);
    const [name, lib] = await load();
    out[name] = lib;
  }
  return out;
}

/** Turns the compiled source into its component; the source defines `Component`. */
function build(code: string, globals: Record<string, unknown>): React.ComponentType<never> {
  const keys = Object.keys(globals).filter((k) => /^[A-Za-z_$][\w$]*$/.test(k));
  const body = `"use strict";\nconst { ${keys.join(', ') || '__none'} } = __globals;\n${code}\n;return typeof Component === "function" ? Component : undefined;`;
  const fn = new Function('React', ...HOOKS, '__globals', body);
  const comp = fn(React, ...HOOKS.map((h) => (React as unknown as Record<string, unknown>)[h]), { __none: undefined, ...globals });
  if (typeof comp !== 'function') throw new Error('the panel source defines no function Component');
  return comp as React.ComponentType<never>;
}

const message = (e: unknown) => (e instanceof Error ? e.message || String(e) : String(e));

// A failure is shown by the page over the frame; new props give the panel a fresh try.
class Boundary extends React.Component<{ resetKey: unknown; children?: React.ReactNode }, { failed: boolean; key: unknown }> {
  state = { failed: false, key: this.props.resetKey };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  static getDerivedStateFromProps(p: { resetKey: unknown }, s: { failed: boolean; key: unknown }) {
    return p.resetKey !== s.key ? { failed: false, key: p.resetKey } : null;
  }
  componentDidCatch(e: unknown) {
    fail(e);
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

// The page shows the frame once it has rendered, and lifts a failure shown
// over it once it renders again.
let announced = false;
function fail(e: unknown) {
  announced = false;
  host.post({ op: 'failed', message: message(e) });
}
function Rendered({ children }: { children?: React.ReactNode }) {
  React.useEffect(() => {
    if (announced) return;
    announced = true;
    host.post({ op: 'rendered' });
  });
  return children;
}

function applyTheme(theme: unknown) {
  const st = document.documentElement.style;
  for (let i = st.length - 1; i >= 0; i--) if (st[i].startsWith('--')) st.removeProperty(st[i]);
  if (theme && typeof theme === 'object') for (const [k, v] of Object.entries(theme)) if (typeof v === 'string') st.setProperty(k, v);
}

function Panel({ comp }: { comp: React.ComponentType<never> }) {
  const [p, setP] = React.useState({ data: boot.data, plot: boot.plot });
  React.useEffect(() => host.onProps((m) => {
    applyTheme(m.theme);
    setP({ data: (m.data && typeof m.data === 'object' ? m.data : {}) as Record<string, unknown>, plot: m.plot ?? null });
  }), []);
  const props = { ...p.data, _plot: p.plot };
  return React.createElement(Boundary, { resetKey: p },
    React.createElement(Rendered, null, React.createElement(comp, { canvas: w.canvas, props } as never)));
}

async function start() {
  const root = document.getElementById('root')!;
  applyTheme(boot.theme);
  host.snapshot = () => toPng(root, { pixelRatio: 1, skipFonts: true });
  if (boot.autoHeight) {
    // An auto-height panel grows to what its content takes.
    let last = -1;
    const measure = () => {
      const h = root.scrollHeight;
      if (h !== last) host.post({ op: 'height', h: (last = h) });
    };
    const sizes = new ResizeObserver(measure);
    sizes.observe(root);
    new MutationObserver(() => {
      for (const c of root.children) sizes.observe(c);
      measure();
    }).observe(root, { childList: true, subtree: true, characterData: true });
  }
  let globals: Record<string, unknown>;
  try {
    globals = await loadLibs(boot.libs);
  } catch (e) {
    fail('could not load ' + JSON.stringify(boot.libs) + ': ' + message(e));
    return;
  }
  let comp: React.ComponentType<never>;
  try {
    comp = build(boot.code, globals);
  } catch (e) {
    fail(e);
    return;
  }
  createRoot(root, { onUncaughtError: fail }).render(React.createElement(Panel, { comp }));
}

start();

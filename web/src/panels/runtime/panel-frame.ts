// The runtime of a source's React panels, loaded into the frame they share
// as a classic script from the daemon's hashed assets (so the browser
// fetches and compiles it once). The frame's bridge script runs first and
// defines `__kvHost` (the frame's) and `__kvMake` (a panel's own `canvas`);
// the page mounts each panel with its compiled code, libraries and props,
// places it where the panel's body is on the canvas, and unmounts it.
import * as React from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { toPng } from 'html-to-image';
import { exhaustive, type FrameGlobals, type PageLink, type FrameOp, type Mount, type Place } from '../frameProtocol';

type W = Window & Required<Pick<FrameGlobals, '__kvHost' | '__kvMake'>> & { Plotly?: unknown };
const w = window as unknown as W;
const frameLink = w.__kvHost;

const HOOKS = ['useState', 'useEffect', 'useRef', 'useMemo', 'useCallback', 'useLayoutEffect', 'useReducer', 'useContext', 'useId'] as const;

// The libraries' scripts run so far, or running: each runs once in the
// frame however many of its panels mount at once (a load that failed is
// tried again by the next panel that asks).
const scripts = new Map<string, Promise<void>>();

/** Runs a library's text, which the page hands over, as a classic script. */
function loadScript(name: string): Promise<void> {
  let run = scripts.get(name);
  if (!run) {
    run = frameLink.asset(name).then((text) => {
      const s = document.createElement('script');
      s.textContent = text;
      document.head.appendChild(s);
    });
    run.catch(() => scripts.delete(name));
    scripts.set(name, run);
  }
  return run;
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
function build(code: string, globals: Record<string, unknown>, canvas: unknown): React.ComponentType<never> {
  const keys = Object.keys(globals).filter((k) => /^[A-Za-z_$][\w$]*$/.test(k));
  const body = `"use strict";\nconst { ${keys.join(', ') || '__none'} } = __globals;\n${code}\n;return typeof Component === "function" ? Component : undefined;`;
  // Each panel's own `canvas` is in scope by name, as a frame of its own had it as a global.
  const fn = new Function('React', ...HOOKS, '__globals', 'canvas', body);
  const comp = fn(React, ...HOOKS.map((h) => (React as unknown as Record<string, unknown>)[h]), { __none: undefined, ...globals }, canvas);
  if (typeof comp !== 'function') throw new Error('the panel source defines no function Component');
  return comp as React.ComponentType<never>;
}

const message = (e: unknown) => (e instanceof Error ? e.message || String(e) : String(e));

// A failure is shown by the page over the panel; new props give the panel a fresh try.
class Boundary extends React.Component<{ resetKey: unknown; fail(e: unknown): void; children?: React.ReactNode }, { failed: boolean; key: unknown }> {
  state = { failed: false, key: this.props.resetKey };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  static getDerivedStateFromProps(p: { resetKey: unknown }, s: { failed: boolean; key: unknown }) {
    return p.resetKey !== s.key ? { failed: false, key: p.resetKey } : null;
  }
  componentDidCatch(e: unknown) {
    this.props.fail(e);
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

// The page shows the panel once it has rendered, and lifts a failure shown
// over it once it renders again.
function Rendered({ said, children }: { said: { announced: boolean; post(m: FrameOp): void }; children?: React.ReactNode }) {
  React.useEffect(() => {
    if (said.announced) return;
    said.announced = true;
    said.post({ op: 'rendered' });
  });
  return children;
}

function applyTheme(el: HTMLElement, theme: unknown) {
  const st = el.style;
  for (let i = st.length - 1; i >= 0; i--) if (st[i].startsWith('--')) st.removeProperty(st[i]);
  if (theme && typeof theme === 'object') for (const [k, v] of Object.entries(theme)) if (typeof v === 'string') st.setProperty(k, v);
}

interface Live { root: Root | null; slot: HTMLElement; body: HTMLElement; host: PageLink; gone: boolean }
const live = new Map<string, Live>();

async function mount(m: Mount) {
  if (live.has(m.token)) return;
  const own = w.__kvMake({ token: m.token, id: m.id, data: m.data });
  const host = own.host;
  const said = { announced: false, post: host.post };
  const fail = (e: unknown) => {
    said.announced = false;
    host.release();
    host.post({ op: 'failed', message: message(e) });
  };
  // The slot stands where the panel's box is (and turns with it); the body
  // sits inside it where the panel's body is.
  const slot = document.createElement('div');
  slot.className = 'kv-slot';
  slot.setAttribute('data-kv-token', m.token);
  const body = document.createElement('div');
  body.className = 'kv-panel-body';
  body.setAttribute('data-panel-id', m.id);
  slot.appendChild(body);
  // The page shows a panel's title bar while the pointer is over the panel.
  slot.addEventListener('pointerenter', () => host.post({ op: 'hover', on: true }));
  slot.addEventListener('pointerleave', () => host.post({ op: 'hover', on: false }));
  document.body.appendChild(slot);
  const p: Live = { root: null, slot, body, host, gone: false };
  live.set(m.token, p);
  const placed = pending.get(m.token);
  if (placed) place(p, placed);
  applyTheme(body, m.theme);
  host.snapshot = () => toPng(body, { pixelRatio: 1, skipFonts: true });
  if (m.autoHeight) {
    // An auto-height panel grows to what its content takes.
    let last = -1;
    const measure = () => {
      const h = body.scrollHeight;
      if (h !== last) host.post({ op: 'height', h: (last = h) });
    };
    const sizes = new ResizeObserver(measure);
    sizes.observe(body);
    new MutationObserver(() => {
      for (const c of body.children) sizes.observe(c);
      measure();
    }).observe(body, { childList: true, subtree: true, characterData: true });
  }
  let globals: Record<string, unknown>;
  try {
    globals = await loadLibs(m.libs);
  } catch (e) {
    fail('could not load ' + JSON.stringify(m.libs) + ': ' + message(e));
    return;
  }
  if (p.gone) return;
  let comp: React.ComponentType<never>;
  try {
    comp = build(m.code, globals, own.canvas);
  } catch (e) {
    fail(e);
    return;
  }
  function Panel() {
    const [q, setQ] = React.useState({ data: m.data, plot: m.plot });
    // The panel's own effects have run by now: it listens to pushes if it ever will.
    React.useEffect(() => host.release(), []);
    // Props that come faster than the frame draws are taken once per drawn
    // frame, the latest only (or after 100 ms where the frame is not drawn).
    React.useEffect(() => {
      let latest: { data?: unknown; plot?: unknown; theme?: unknown } | null = null;
      const take = () => {
        const u = latest;
        if (!u) return;
        latest = null;
        applyTheme(body, u.theme);
        setQ({ data: (u.data && typeof u.data === 'object' ? u.data : {}) as Record<string, unknown>, plot: u.plot ?? null });
      };
      const off = host.onProps((u) => {
        const waiting = latest !== null;
        latest = u;
        if (waiting) return;
        requestAnimationFrame(take);
        setTimeout(take, 100);
      });
      return () => {
        off();
        latest = null;
      };
    }, []);
    const props = { ...q.data, _plot: q.plot };
    return React.createElement(Boundary, { resetKey: q, fail },
      React.createElement(Rendered, { said }, React.createElement(comp, { canvas: own.canvas, props } as never)));
  }
  p.root = createRoot(body, { onUncaughtError: fail });
  p.root.render(React.createElement(Panel));
}

function unmount(token: string) {
  const p = live.get(token);
  if (!p) return;
  live.delete(token);
  pending.delete(token);
  p.gone = true;
  try {
    p.root?.unmount();
  } catch (e) {
    p.host.report(e);
  }
  p.slot.remove();
  p.host.dispose();
}

// The latest place of each panel, kept for one that is still mounting.
const pending = new Map<string, Place>();
function place(p: Live, at: Place) {
  const s = p.slot.style, b = p.body.style;
  s.transform = `translate(${at.x}px, ${at.y}px)` + (at.rot ? ` rotate(${at.rot}rad)` : '');
  s.opacity = String(at.opacity);
  s.visibility = at.hidden ? 'hidden' : '';
  b.left = at.ox + 'px';
  b.top = at.oy + 'px';
  b.width = at.w + 'px';
  b.height = at.h + 'px';
  p.slot.inert = at.inert;
}

frameLink.onControl((m) => {
  if (m.kind === 'mount') mount(m);
  else if (m.kind === 'unmount') unmount(m.token);
  // While the canvas zooms, the frame is drawn again at every step and the
  // page waits for it: panels that draw often (live plots) draw less until
  // the zoom rests, seeing this attribute on the document.
  else if (m.kind === 'zooming') document.documentElement.toggleAttribute('data-kv-zooming', m.on === true);
  else if (m.kind === 'layout') {
    pending.clear();
    for (const [token, at] of Object.entries(m.panels)) {
      pending.set(token, at);
      const p = live.get(token);
      if (p) place(p, at);
    }
  } else exhaustive(m);
});
frameLink.post({ op: 'ready' });

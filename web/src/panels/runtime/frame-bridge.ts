// The script placed into every panel frame, before anything of the panel's:
// it defines each panel's `canvas` there and talks to the page through
// postMessage. A Custom panel's frame holds one panel; a source's React
// panels share one frame, each panel with a token of its own and the frame
// with one for what is the frame's (its runtime, links, pointers handed to
// the page, errors). The frame has an opaque origin and no cookie, so the
// file relay's requests (uploads, and downloads started by a link) are
// handed to the page, which makes them.
//
// Built into one classic script; the page's frameDocument.ts writes it into the
// frame's document with the frame's configuration, which `install` takes.
import type { FrameListener, PushListener, SnapshotFn } from '../../canvas/store';
import type { ChatMessage } from '../../protocol';
import {
  exhaustive, relayTarget,
  type BridgeConfig, type Calls, type CallOp, type Control, type FrameCanvas, type FrameGlobals, type PageLink,
  type FrameOp, type FramePost, type HostMessage, type HostPost, type PointerPhase, type Props, type View,
} from '../frameProtocol';
import { MAX_HELD_PUSHES, paintFrame, scrollsFurther } from '../bothSides';

type Receiver = (m: HostMessage) => void;
type Own = { canvas: FrameCanvas; host: PageLink };
type PanelConfig = Pick<BridgeConfig, 'token' | 'id' | 'data'>;

const describe = (e: unknown) => {
  const o = e as { stack?: unknown; message?: unknown } | null | undefined;
  return String((o && (o.stack || o.message)) || e);
};

/** Sets the frame's bridge up, once: a frame that already has one keeps it. */
export function install(cfg: BridgeConfig) {
  const w = window as Window & FrameGlobals;
  if (cfg.shared ? w.__kvHost : w.canvas) return;
  const byToken = new Map<string, Receiver>();
  window.addEventListener('message', (e) => {
    // Only the page (the parent window) is heard: it posts what frameProtocol.ts declares.
    const m = e.data as HostPost | null;
    if (e.source !== parent || !m || typeof m.kvHost !== 'string') return;
    byToken.get(m.kvHost)?.(m);
  });
  const make = (c: PanelConfig) => makePanel(c, byToken);
  const own = make(cfg);
  w.__kvHost = own.host;
  if (cfg.shared) w.__kvMake = (c) => make({ token: String(c.token), id: String(c.id), data: c.data });
  else w.canvas = own.canvas;
  frameWide(cfg, own.host);
}

/** One panel's side: its canvas and host, reached by messages that carry its token. */
function makePanel(cfg: PanelConfig, byToken: Map<string, Receiver>): Own {
  const frames: FrameListener[] = [], pushes: PushListener[] = [], chats: ((m: ChatMessage[]) => void)[] = [];
  const calls = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  let serial = 0;
  let snap: SnapshotFn | null = null;
  let view: View = { x: 0, y: 0, w: 0, h: 0, zoom: 1 };
  let history: ChatMessage[] = [];
  // Whether the page has posted the chat since the panel subscribed.
  let chatHeard = false;
  const propsFns: ((m: Props) => void)[] = [];
  let lastProps: Props | null = null;
  let viewWanted = false;
  const controlFns: ((m: Control) => void)[] = [], controlQueue: Control[] = [];
  // Pushes wait until the panel listens (or has rendered without listening):
  // what comes between its first props and its listener is not lost.
  let held: Extract<HostMessage, { kind: 'push' }>[] | null = [];
  let releasing = false;
  function release() {
    if (!held || releasing) return;
    releasing = true;
    // Later, as a push would come: the panel has drawn its first props by then.
    setTimeout(() => {
      const list = held ?? [];
      held = null;
      list.forEach((m) => each(pushes, m.value, m.pushKind));
    }, 0);
  }
  const post = (m: FrameOp) => parent.postMessage({ ...m, kvPanel: cfg.token } satisfies FramePost, '*');
  function call<K extends keyof Calls>(op: K, args: Calls[K]['args']): Promise<Calls[K]['result']> {
    return new Promise((resolve, reject) => {
      const callId = ++serial;
      calls.set(callId, { resolve: resolve as (v: unknown) => void, reject });
      post({ op, callId, args } as CallOp);
    });
  }
  function each<A extends unknown[]>(list: ((...a: A) => void)[], ...a: A) {
    list.slice().forEach((f) => {
      try {
        f(...a);
      } catch (e) {
        report(e);
      }
    });
  }
  const report = (e: unknown) => post({ op: 'error', message: describe(e) });
  const off = <F>(list: F[], fn: F) => () => {
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  };

  byToken.set(cfg.token, (m) => {
    switch (m.kind) {
      case 'frame':
        each(frames, m.bytes, m.frameKind);
        break;
      case 'push':
        if (m.pushKind === 'data') canvas.data = m.data;
        if (held) {
          if (held.length < MAX_HELD_PUSHES) held.push(m);
        } else each(pushes, m.value, m.pushKind);
        break;
      case 'view':
        view = m.view;
        break;
      case 'props':
        lastProps = m;
        canvas.data = m.data;
        each(propsFns, m);
        break;
      case 'chat':
        history = m.messages;
        chatHeard = true;
        each(chats, history);
        break;
      case 'reply': {
        const c = calls.get(m.callId);
        calls.delete(m.callId);
        if (c) {
          if (m.error) c.reject(new Error(m.error));
          else c.resolve(m.result);
        }
        break;
      }
      case 'snapshot': {
        const callId = m.callId;
        Promise.resolve().then(() => (snap ? snap() : host.snapshot ? host.snapshot() : null))
          .then((v) => post({ op: 'snapshot', callId, result: v ?? null }), () => post({ op: 'snapshot', callId, result: null }));
        break;
      }
      case 'control':
        if (controlFns.length) each(controlFns, m.control);
        else controlQueue.push(m.control);
        break;
      default:
        exhaustive(m);
    }
  });

  const chat = Object.assign((text: string) => {
    post({ op: 'chat', text: String(text) });
    return true;
  }, {
    history: () => history,
    // The page posts the chat while the panel has a subscriber: the first
    // one starts it (the page answers with the history), the last one to go
    // stops it. A subscriber that comes later hears the history from here.
    subscribe(fn: (m: ChatMessage[]) => void) {
      chats.push(fn);
      if (chats.length === 1) {
        chatHeard = false;
        post({ op: 'chatSubscribe' });
      } else if (chatHeard) {
        setTimeout(() => {
          if (chats.includes(fn)) each([fn], history);
        }, 0);
      }
      const unsubscribe = off(chats, fn);
      let done = false;
      return () => {
        if (done) return;
        done = true;
        unsubscribe();
        if (chats.length === 0) post({ op: 'chatUnsubscribe' });
      };
    },
    setName(name: string) {
      post({ op: 'setName', name: String(name) });
      return true;
    },
  });
  const canvas: FrameCanvas = {
    id: cfg.id,
    data: cfg.data,
    send(p) {
      if (p instanceof ArrayBuffer || ArrayBuffer.isView(p)) {
        const b = p instanceof ArrayBuffer ? new Uint8Array(p) : new Uint8Array(p.buffer, p.byteOffset, p.byteLength);
        post({ op: 'bytes', bytes: b.slice() });
      } else post({ op: 'send', payload: p === undefined ? null : p });
      return true;
    },
    request: (name, payload) => call('request', [String(name), payload === undefined ? {} : payload]),
    chat,
    onFrame(fn) {
      frames.push(fn);
      post({ op: 'frames' });
      return off(frames, fn);
    },
    onPush(fn) {
      pushes.push(fn);
      release();
      return off(pushes, fn);
    },
    paintFrame,
    screenshot: () => call('screenshot', undefined),
    onSnapshot(fn) {
      snap = fn;
      return () => {
        if (snap === fn) snap = null;
      };
    },
    set_view: (v) => post({ op: 'setView', view: v }),
    // The page sends the view once the frame loads, and follows the camera
    // only for a frame that has asked for it.
    viewport() {
      if (!viewWanted) {
        viewWanted = true;
        post({ op: 'viewport' });
      }
      return view;
    },
  };
  // What a frame's own runtime hooks into: updated props, a fallback
  // snapshot, and (for the frame's own token) the page's placing of panels.
  const host: PageLink = {
    onProps(fn) {
      propsFns.push(fn);
      if (lastProps) fn(lastProps);
      return off(propsFns, fn);
    },
    onControl(fn) {
      controlFns.push(fn);
      controlQueue.splice(0).forEach((c) => each([fn], c));
      return off(controlFns, fn);
    },
    post,
    call,
    asset: ((name: string) => call('asset', name)) as PageLink['asset'],
    report,
    release,
    snapshot: null,
    dispose: () => byToken.delete(cfg.token),
  };
  return { canvas, host };
}

/** Hooks what belongs to the whole frame to the frame's own token. */
function frameWide(cfg: BridgeConfig, host: PageLink) {
  // A document that never listens to pushes drops them once it has loaded.
  window.addEventListener('load', () => host.release());
  // The file relay's addresses, the only ones the page fetches for the frame.
  const relayPath = (u: unknown, method: string) => {
    const url = relayTarget(String(u), method, cfg.base, cfg.origin);
    return url && url.pathname + url.search;
  };
  const plainFetch = window.fetch;
  window.fetch = function (this: unknown, ...args: Parameters<typeof fetch>) {
    const [input] = args;
    const init = args[1] || {};
    const req = typeof Request === 'function' && input instanceof Request ? input : null;
    const method = String(init.method || (req ? req.method : 'GET')).toUpperCase();
    const path = relayPath(req ? req.url : input, method);
    if (path === null) return plainFetch.apply(this, args);
    const headers = new Headers(init.headers || (req ? req.headers : undefined));
    const body = init.body !== undefined ? init.body : req ? req.blob() : null;
    return Promise.resolve(body).then((b) => {
      if (b !== null && b !== undefined && !(typeof b === 'string' || b instanceof Blob || b instanceof ArrayBuffer || ArrayBuffer.isView(b))) {
        const r = new Response(b);
        const type = r.headers.get('content-type');
        if (!headers.has('content-type') && type) headers.set('content-type', type);
        return r.blob();
      }
      return b;
    }).then((b) => host.call('http', { path, method, contentType: headers.get('content-type'), body: b ?? null }))
      .then((r) => {
        const empty = r.status === 204 || r.status === 205 || r.status === 304;
        return new Response(empty ? null : r.body, { status: r.status, statusText: r.statusText, headers: r.contentType ? { 'content-type': r.contentType } : {} });
      });
  };
  const closest = (t: EventTarget | null, selector: string) => {
    const el = t as Element | null;
    return el && el.closest ? el.closest(selector) : null;
  };
  document.addEventListener('click', (e) => {
    const a = closest(e.target, 'a[href]');
    if (!a) return;
    const path = relayPath(a.getAttribute('href'), 'GET');
    if (path === null) return;
    e.preventDefault();
    host.post({ op: 'download', path, filename: a.getAttribute('download') || '' });
  }, true);
  // In a shared frame an error is put down to the panel last used, if any.
  let lastUsed = '';
  const used = (e: Event) => {
    const el = closest(e.target, '[data-kv-token]');
    if (el) lastUsed = el.getAttribute('data-kv-token') ?? '';
  };
  for (const t of ['pointerdown', 'keydown', 'focusin', 'input', 'change']) document.addEventListener(t, used, true);
  const uncaught = (e: unknown) => host.post({ op: 'error', panel: lastUsed, message: describe(e) });
  window.addEventListener('error', (e) => uncaught(e.error || e.message));
  window.addEventListener('unhandledrejection', (e) => uncaught(e.reason));
  // A middle-button drag and touches are handed to the page as well, which
  // pans and pinch-zooms the canvas with them: the middle button is the
  // page's alone, one finger stays the panel's own, two fingers are both.
  // Screen coordinates go along, as they do not move with the frame.
  // Once two fingers have been down over a frame, the browser may send it
  // every later touch, wherever it lands: a touch outside this frame's
  // panels is marked stray (2), and the page takes it as its own.
  const handed = new Map<number, 1 | 2>();
  const hand = (phase: PointerPhase, e: PointerEvent) => host.post({
    op: 'pointer', phase, id: e.pointerId, touch: e.pointerType === 'touch', primary: e.isPrimary,
    stray: handed.get(e.pointerId) === 2, x: e.clientX, y: e.clientY, sx: e.screenX, sy: e.screenY,
  });
  const stray = (e: PointerEvent) => {
    if (e.clientX < 0 || e.clientY < 0 || e.clientX >= innerWidth || e.clientY >= innerHeight) return true;
    return !!cfg.shared && !closest(e.target, '[data-kv-token]');
  };
  window.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'touch') {
      handed.set(e.pointerId, stray(e) ? 2 : 1);
      if (handed.get(e.pointerId) === 2) {
        e.preventDefault();
        e.stopPropagation();
      }
      hand('down', e);
    } else if (e.button === 1) {
      e.preventDefault();
      e.stopPropagation();
      handed.set(e.pointerId, 1);
      try {
        document.documentElement.setPointerCapture(e.pointerId);
      } catch {
        /* the pointer is already gone */
      }
      hand('down', e);
    }
  }, true);
  window.addEventListener('pointermove', (e) => {
    if (!handed.has(e.pointerId)) return;
    // A middle button released where this frame did not see it.
    if (e.pointerType !== 'touch' && !(e.buttons & 4)) {
      handed.delete(e.pointerId);
      hand('up', e);
      return;
    }
    hand('move', e);
  }, true);
  const lift = (e: PointerEvent) => {
    if (handed.delete(e.pointerId)) hand('up', e);
  };
  window.addEventListener('pointerup', lift, true);
  window.addEventListener('pointercancel', lift, true);
  // No autoscroll or paste on the middle button.
  const noMiddle = (e: MouseEvent) => {
    if (e.button === 1) e.preventDefault();
  };
  window.addEventListener('mousedown', noMiddle, true);
  window.addEventListener('auxclick', noMiddle, true);
  if (cfg.forwardWheel) {
    window.addEventListener('wheel', (e) => {
      const zoom = e.ctrlKey || e.metaKey;
      if (!zoom && scrollsFurther(e.target as Element | null, e.deltaX, e.deltaY)) return;
      e.preventDefault();
      host.post({ op: 'wheel', dx: e.deltaX, dy: e.deltaY, mode: e.deltaMode as 0 | 1 | 2, ctrl: zoom, x: e.clientX, y: e.clientY });
    }, { passive: false });
  }
}

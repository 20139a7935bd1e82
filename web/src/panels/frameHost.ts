// The page's side of a panel frame's bridge: what the frame asks for is done
// here through the panel's `canvas` interface, and what the panel receives
// (frames, pushes, chat, the view, snapshot requests) is posted into it.
// Custom and React panels both use it.
import { useLayoutEffect, useRef, type RefObject } from 'react';
import type { PanelApi } from './api';
import { getApp, chatListeners } from '../session';
import { store } from '../canvas/store';
import { subscribeCamera, viewport, wheelAt } from '../canvas/camera';
import { isObject } from '../protocol';
import { forwardPointer } from '../canvas/forwarded';

/** A panel's accent theme ("_th" in its data) as CSS variables. */
export function themeVars(data: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = {};
  const th = data._th;
  if (isObject(th))
    for (const [k, v] of Object.entries(th)) if (typeof v === 'string' || typeof v === 'number') out[k.startsWith('--') ? k : `--${k}`] = String(v);
  return out;
}

let tokens = 0;
export const newToken = () => `kv${++tokens}${Math.random().toString(36).slice(2)}`;

export interface FrameEvents {
  /** An error in the frame; in a shared frame `panel` is the token of the panel last used, if any. */
  onError(message: string, panel?: string): void;
  /** Messages other than the shared ones (a frame's own runtime). */
  onOther?(m: Record<string, unknown>, reply: (result: unknown, error?: string) => void): void;
  /** Called with the poster once the listeners are in place. */
  onReady?(toFrame: (m: object, transfer?: Transferable[]) => void): void;
  /**
   * Pushes wait for the frame's document to load: its document is written
   * when listening starts, so what is pushed meanwhile would reach no one.
   */
  holdPushesUntilLoad?: boolean;
}

/** The file relay's address for a path the frame gave, or null when it is not one. */
export function relayUrl(path: unknown, method: string): string | null {
  if (typeof path !== 'string' || !path.startsWith('/')) return null;
  let u: URL;
  try {
    u = new URL(path, location.href);
  } catch {
    return null;
  }
  if (u.origin !== location.origin) return null;
  if (method === 'GET' && u.pathname.startsWith('/__download__/')) return u.href;
  if (method === 'POST' && u.pathname.startsWith('/__upload__/')) return u.href;
  return null;
}

type HttpBody = string | Blob | ArrayBuffer | ArrayBufferView | null;

/** Makes a file-relay request for a frame, with the page's cookie. */
async function relayHttp(a: { path?: unknown; method?: unknown; contentType?: unknown; body?: unknown }) {
  const method = String(a.method ?? 'GET').toUpperCase();
  const url = relayUrl(a.path, method);
  if (!url) throw new Error('a panel may only reach the file relay');
  const body = a.body as HttpBody;
  const ok = body === null || body === undefined || typeof body === 'string' || body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body);
  if (!ok) throw new Error('unsupported request body');
  const res = await fetch(url, {
    method,
    body: method === 'POST' ? (body as BodyInit | null) : undefined,
    headers: typeof a.contentType === 'string' ? { 'Content-Type': a.contentType } : {},
    credentials: 'same-origin',
  });
  const bytes = await res.arrayBuffer();
  return { status: res.status, statusText: res.statusText, contentType: res.headers.get('content-type'), body: bytes };
}

/** Starts a download of a relay link from the page, where the cookie goes along. */
function relayDownload(path: unknown, filename: unknown) {
  const url = relayUrl(path, 'GET');
  if (!url) return;
  const a = document.createElement('a');
  a.href = url;
  a.download = typeof filename === 'string' ? filename : '';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// What a frame posts is not trusted: numbers must be numbers, and of a sane size.
const finite = (...v: unknown[]) => v.every((n) => typeof n === 'number' && Number.isFinite(n) && Math.abs(n) < 1e7);
/** The most pushes kept for a frame whose document is still loading. */
const MAX_HELD = 10000;
/** The most pointers a frame may hold down at once. */
const MAX_HANDED = 10;

/**
 * Joins one token of a frame to the page: a panel's (with its `api`), or a
 * shared frame's own (`api` null), which answers only what is the frame's.
 */
export function useFrameBridge(ref: RefObject<HTMLIFrameElement | null>, token: string, panelId: string, api: PanelApi | null, ev: FrameEvents) {
  const evRef = useRef(ev);
  evRef.current = ev;

  // Listening starts in the commit that creates the frame: a passive effect
  // may run after the frame has loaded and posted its first requests.
  useLayoutEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    const win = () => frame.contentWindow;
    const toFrame = (m: object, transfer?: Transferable[]) => win()?.postMessage({ kvHost: token, ...m }, '*', transfer ?? []);
    const snapWaits = new Map<number, (v: string | null) => void>();
    let snapSerial = 0;
    const cleanups: (() => void)[] = [];
    let framesOn = false;
    let followsCamera = false;

    // Pointers the frame hands back (see the bridge): each one's page position
    // is fixed at its press from the frame's place, and follows the screen
    // coordinates after that, which stay true while the camera moves the frame.
    const handed = new Map<number, { dx: number; dy: number; touch: boolean; stray: boolean }>();
    const keyOf = (id: number) => `${token}:${id}`;
    const handedPointer = (m: Record<string, unknown>) => {
      const { phase, id, x, y, sx, sy } = m;
      if (phase !== 'down' && phase !== 'move' && phase !== 'up') return;
      if (typeof id !== 'number' || !Number.isInteger(id) || !finite(x, y, sx, sy)) return;
      const sxn = sx as number, syn = sy as number;
      if (phase === 'down') {
        // A first finger: those still listed lifted where this page did not hear it.
        if (m.touch === true && m.primary === true) for (const [k, q] of handed) if (q.touch) handed.delete(k);
        // A press of a pointer still held here: its release went elsewhere (the
        // camera moved the frame from under it), so this press starts afresh.
        if (!handed.has(id) && handed.size >= MAX_HANDED) return;
        const r = frame.getBoundingClientRect();
        const px = r.left + (x as number) * (r.width / (frame.offsetWidth || 1));
        const py = r.top + (y as number) * (r.height / (frame.offsetHeight || 1));
        const p = { dx: px - sxn, dy: py - syn, touch: m.touch === true, stray: m.touch === true && m.stray === true };
        handed.set(id, p);
        forwardPointer({ key: keyOf(id), touch: p.touch, primary: m.primary === true, stray: p.stray, phase, x: px, y: py });
        return;
      }
      const p = handed.get(id);
      if (!p) return;
      if (phase === 'up') handed.delete(id);
      forwardPointer({ key: keyOf(id), touch: p.touch, stray: p.stray, phase, x: sxn + p.dx, y: syn + p.dy });
    };
    // A frame that goes away lifts what it held.
    cleanups.push(() => {
      for (const [id, p] of handed) forwardPointer({ key: keyOf(id), touch: p.touch, stray: p.stray, phase: 'up', x: NaN, y: NaN });
      handed.clear();
    });

    // What any frame may ask, whatever panel it holds.
    const frameOp = (m: Record<string, any>, reply: (result: unknown, error?: string, transfer?: Transferable[]) => void) => {
      switch (m.op) {
        case 'http':
          relayHttp(m.args ?? {}).then((r) => reply(r, undefined, [r.body]), (err) => reply(null, String(err?.message ?? err)));
          break;
        case 'download':
          relayDownload(m.path, m.filename);
          break;
        case 'pointer':
          handedPointer(m);
          break;
        case 'wheel': {
          if (!finite(m.dx, m.dy, m.x, m.y) || (m.mode !== 0 && m.mode !== 1 && m.mode !== 2)) break;
          const r = frame.getBoundingClientRect();
          const sx = r.left + m.x * (r.width / (frame.offsetWidth || 1)), sy = r.top + m.y * (r.height / (frame.offsetHeight || 1));
          // As the same wheel over the canvas itself.
          wheelAt(sx, sy, m.dx, m.dy, m.mode, m.ctrl === true);
          break;
        }
      }
    };
    const onMessage = async (e: MessageEvent) => {
      const m = e.data;
      if (e.source !== win() || !m || m.kvPanel !== token) return;
      const reply = (result: unknown, error?: string, transfer?: Transferable[]) =>
        toFrame({ kind: 'reply', callId: m.callId, result, error }, transfer);
      if (!api) {
        // A shared frame's own token: its runtime, links, pointers, errors.
        if (m.op === 'http' || m.op === 'download' || m.op === 'pointer' || m.op === 'wheel') frameOp(m, reply);
        else if (m.op === 'error') evRef.current.onError(String(m.message), typeof m.panel === 'string' ? m.panel : undefined);
        else evRef.current.onOther?.(m, reply);
        return;
      }
      if (m.op === 'http' || m.op === 'download' || m.op === 'pointer' || m.op === 'wheel') {
        frameOp(m, reply);
        return;
      }
      switch (m.op) {
        case 'send':
          api.send(m.payload);
          break;
        case 'bytes':
          if (m.bytes instanceof Uint8Array) api.send(m.bytes);
          break;
        case 'request':
          api.request(m.args?.[0], m.args?.[1]).then((r) => reply(r), (err) => reply(null, String(err?.message ?? err)));
          break;
        case 'chat':
          api.chat(m.text);
          break;
        case 'setName':
          api.chat.setName(m.name);
          break;
        case 'chatSubscribe': {
          const push = (messages: unknown) => toFrame({ kind: 'chat', messages });
          chatListeners.add(push);
          cleanups.push(() => chatListeners.delete(push));
          push(getApp().chat);
          break;
        }
        case 'frames':
          if (!framesOn) {
            framesOn = true;
            cleanups.push(api.onFrame((bytes, kind) => {
              const copy = bytes.slice();
              toFrame({ kind: 'frame', bytes: copy, frameKind: kind }, [copy.buffer]);
            }));
          }
          break;
        case 'screenshot':
          api.screenshot().then((r) => reply(r), (err) => reply(null, String(err)));
          break;
        case 'setView':
          api.set_view(m.view);
          break;
        case 'viewport':
          if (!followsCamera) {
            followsCamera = true;
            sendView();
            cleanups.push(subscribeCamera(viewSoon));
          }
          break;
        case 'snapshot': {
          const w = snapWaits.get(m.callId);
          snapWaits.delete(m.callId);
          w?.(typeof m.result === 'string' ? m.result : null);
          break;
        }
        case 'error':
          evRef.current.onError(String(m.message));
          break;
        default:
          evRef.current.onOther?.(m, reply);
      }
    };
    window.addEventListener('message', onMessage);
    cleanups.push(() => window.removeEventListener('message', onMessage));
    if (api) {
      let held: object[] | null = evRef.current.holdPushesUntilLoad ? [] : null;
      const loaded = () => {
        const list = held;
        held = null;
        list?.forEach((m) => toFrame(m));
      };
      if (held) {
        frame.addEventListener('load', loaded, { once: true });
        cleanups.push(() => frame.removeEventListener('load', loaded));
      }
      cleanups.push(api.onPush((value, kind) => {
        const m = { kind: 'push', value, pushKind: kind, data: store.panels.get(panelId)?.data };
        if (!held) toFrame(m);
        else if (held.length < MAX_HELD) held.push(m);
      }));
      cleanups.push(api.onSnapshot(() => new Promise<string | null>((resolve) => {
        const id = ++snapSerial;
        snapWaits.set(id, resolve);
        toFrame({ kind: 'snapshot', callId: id });
        setTimeout(() => {
          if (snapWaits.delete(id)) resolve(null);
        }, 5000);
      })));
    }
    // At most one view message per displayed frame.
    let viewQueued = 0;
    const sendView = () => {
      viewQueued = 0;
      toFrame({ kind: 'view', view: viewport() });
    };
    const viewSoon = () => {
      if (!viewQueued) viewQueued = requestAnimationFrame(sendView);
    };
    cleanups.push(() => cancelAnimationFrame(viewQueued));
    frame.addEventListener('load', sendView);
    cleanups.push(() => frame.removeEventListener('load', sendView));
    evRef.current.onReady?.(toFrame);
    return () => cleanups.forEach((c) => c());
  }, [token]);
}

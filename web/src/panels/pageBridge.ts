// The page's side of a panel frame's bridge: what the frame asks for is done
// here through the panel's `canvas` interface, and what the panel receives
// (frames, pushes, chat, the view, snapshot requests) is posted into it.
// Custom and React panels both use it.
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { getApp, chatListeners } from '../session';
import { store } from '../canvas/store';
import { subscribeCamera, viewport, wheelAt } from '../canvas/camera';
import { isObject, type ChatMessage } from '../protocol';
import { forwardPointer } from '../canvas/forwarded';
import {
  checkFrameOp, exhaustive, relayTarget,
  type FrameWideOp, type HostMessage, type HostPost, type HttpRequest, type PanelApi, type PanelOp, type PointerOp, type RuntimeOp,
} from './frameProtocol';
import { MAX_HELD_PUSHES } from './bothSides';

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
  /** What a frame's own runtime tells the page; `reply` answers a call. */
  onOther?(m: RuntimeOp, reply: (result: unknown, error?: string) => void): void;
  /** Called with the poster once the listeners are in place. */
  onReady?(toFrame: ToFrame): void;
  /**
   * Pushes wait for the frame's document to load: its document is written
   * when listening starts, so what is pushed meanwhile would reach no one.
   */
  holdPushesUntilLoad?: boolean;
}

export type ToFrame = (m: HostMessage, transfer?: Transferable[]) => void;

/** The file relay's address for a path the frame gave (from the page's root), or null when it is not one. */
function relayUrl(path: string, method: string): string | null {
  if (!path.startsWith('/')) return null;
  return relayTarget(path, method, location.href, location.origin)?.href ?? null;
}

/** Makes a file-relay request for a frame, with the page's cookie. */
async function relayHttp(a: HttpRequest) {
  const url = relayUrl(a.path, a.method);
  if (!url) throw new Error('a panel may only reach the file relay');
  const res = await fetch(url, {
    method: a.method,
    body: a.method === 'POST' ? (a.body as BodyInit | null) : undefined,
    headers: a.contentType !== null ? { 'Content-Type': a.contentType } : {},
    credentials: 'same-origin',
  });
  const bytes = await res.arrayBuffer();
  return { status: res.status, statusText: res.statusText, contentType: res.headers.get('content-type'), body: bytes };
}

/** Starts a download of a relay link from the page, where the cookie goes along. */
function relayDownload(path: string, filename: string) {
  const url = relayUrl(path, 'GET');
  if (!url) return;
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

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
    const toFrame: ToFrame = (m, transfer) => win()?.postMessage({ kvHost: token, ...m } satisfies HostPost, '*', transfer ?? []);
    const snapWaits = new Map<number, (v: string | null) => void>();
    let snapSerial = 0;
    const cleanups: (() => void)[] = [];
    let framesOn = false;
    const pushChat = (messages: ChatMessage[]) => toFrame({ kind: 'chat', messages });
    cleanups.push(() => chatListeners.delete(pushChat));
    let followsCamera = false;

    // Pointers the frame hands back (see the bridge): each one's page position
    // is fixed at its press from the frame's place, and follows the screen
    // coordinates after that, which stay true while the camera moves the frame.
    const handed = new Map<number, { dx: number; dy: number; touch: boolean; stray: boolean }>();
    const keyOf = (id: number) => `${token}:${id}`;
    const handedPointer = (m: PointerOp) => {
      const { phase, id, x, y, sx, sy } = m;
      if (phase === 'down') {
        // A first finger: those still listed lifted where this page did not hear it.
        if (m.touch && m.primary) for (const [k, q] of handed) if (q.touch) handed.delete(k);
        // A press of a pointer still held here: its release went elsewhere (the
        // camera moved the frame from under it), so this press starts afresh.
        if (!handed.has(id) && handed.size >= MAX_HANDED) return;
        const r = frame.getBoundingClientRect();
        const px = r.left + x * (r.width / (frame.offsetWidth || 1));
        const py = r.top + y * (r.height / (frame.offsetHeight || 1));
        const p = { dx: px - sx, dy: py - sy, touch: m.touch, stray: m.touch && m.stray };
        handed.set(id, p);
        forwardPointer({ key: keyOf(id), touch: p.touch, primary: m.primary, stray: p.stray, phase, x: px, y: py });
        return;
      }
      const p = handed.get(id);
      if (!p) return;
      if (phase === 'up') handed.delete(id);
      forwardPointer({ key: keyOf(id), touch: p.touch, stray: p.stray, phase, x: sx + p.dx, y: sy + p.dy });
    };
    // A frame that goes away lifts what it held.
    cleanups.push(() => {
      for (const [id, p] of handed) forwardPointer({ key: keyOf(id), touch: p.touch, stray: p.stray, phase: 'up', x: NaN, y: NaN });
      handed.clear();
    });

    type Reply = (result: unknown, error?: string, transfer?: Transferable[]) => void;
    const replyTo = (callId: number): Reply => (result, error, transfer) => toFrame({ kind: 'reply', callId, result, error }, transfer);
    const failure = (err: unknown) => String((err as Error | null)?.message ?? err);

    // What any frame may ask, whatever panel it holds.
    const frameOp = (m: FrameWideOp) => {
      switch (m.op) {
        case 'http': {
          const reply = replyTo(m.callId);
          relayHttp(m.args).then((r) => reply(r, undefined, [r.body]), (err) => reply(null, failure(err)));
          break;
        }
        case 'download':
          relayDownload(m.path, m.filename);
          break;
        case 'pointer':
          handedPointer(m);
          break;
        case 'wheel': {
          const r = frame.getBoundingClientRect();
          const sx = r.left + m.x * (r.width / (frame.offsetWidth || 1)), sy = r.top + m.y * (r.height / (frame.offsetHeight || 1));
          // As the same wheel over the canvas itself.
          wheelAt(sx, sy, m.dx, m.dy, m.mode, m.ctrl);
          break;
        }
        case 'error':
          // A shared frame's own token names the panel last used, a panel's token is that panel.
          evRef.current.onError(m.message, api ? undefined : m.panel);
          break;
        default:
          exhaustive(m);
      }
    };
    // What a panel's canvas asks, under the panel's token.
    const panelOp = (api: PanelApi, m: PanelOp) => {
      switch (m.op) {
        case 'send':
          api.send(m.payload);
          break;
        case 'bytes':
          api.send(m.bytes);
          break;
        case 'request': {
          const reply = replyTo(m.callId);
          api.request(...m.args).then((r) => reply(r), (err) => reply(null, failure(err)));
          break;
        }
        case 'chat':
          api.chat(m.text);
          break;
        case 'setName':
          api.chat.setName(m.name);
          break;
        case 'chatSubscribe':
          // One listener per panel, however often its frame asks.
          if (!chatListeners.has(pushChat)) {
            chatListeners.add(pushChat);
            pushChat(getApp().chat);
          }
          break;
        case 'chatUnsubscribe':
          chatListeners.delete(pushChat);
          break;
        case 'frames':
          if (!framesOn) {
            framesOn = true;
            cleanups.push(api.onFrame((bytes, kind) => {
              const copy = bytes.slice();
              toFrame({ kind: 'frame', bytes: copy, frameKind: kind }, [copy.buffer]);
            }));
          }
          break;
        case 'screenshot': {
          const reply = replyTo(m.callId);
          api.screenshot().then((r) => reply(r), (err) => reply(null, String(err)));
          break;
        }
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
          w?.(m.result);
          break;
        }
        default:
          exhaustive(m);
      }
    };
    const onMessage = async (e: MessageEvent) => {
      if (e.source !== win() || !e.data || e.data.kvPanel !== token) return;
      // The frame runs a source's code: what it posts is taken only in a shape the page knows.
      const m = checkFrameOp(e.data);
      if (!m) return;
      switch (m.op) {
        case 'http': case 'download': case 'pointer': case 'wheel': case 'error':
          frameOp(m);
          break;
        case 'asset': case 'ready': case 'failed': case 'rendered': case 'height': case 'hover':
          evRef.current.onOther?.(m, m.op === 'asset' ? replyTo(m.callId) : () => {});
          break;
        default:
          // A shared frame's own token holds no panel.
          if (api) panelOp(api, m);
      }
    };
    window.addEventListener('message', onMessage);
    cleanups.push(() => window.removeEventListener('message', onMessage));
    if (api) {
      let held: HostMessage[] | null = evRef.current.holdPushesUntilLoad ? [] : null;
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
        const m: HostMessage = { kind: 'push', value, pushKind: kind, data: store.panels.get(panelId)?.data };
        if (!held) toFrame(m);
        else if (held.length < MAX_HELD_PUSHES) held.push(m);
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

// What the page and a panel's frame say to each other over postMessage: the
// panel interface (`canvas`) both sides implement, the operations a frame
// asks of the page (each carrying the token it was given, `kvPanel`), and
// the messages the page posts into the frame (`kvHost`). The frame runs code
// a source sent: the page takes nothing from it unchecked, so every shape a
// frame may send has its check here, beside its type.
import type { FrameListener, PushListener, SnapshotFn } from '../canvas/store';
import type { ChatMessage, Json } from '../protocol';

/** The visible part of the canvas, in canvas units. */
export interface View { x: number; y: number; w: number; h: number; zoom: number }
/** Where a panel asks the view to go: a canvas point to centre and a zoom, each optional. */
export interface ViewRequest { x?: number; y?: number; zoom?: number }

/** The interface a panel's code gets as `canvas`, in the page and in its frame alike. */
export interface PanelApi {
  id: string;
  send(payload: unknown): boolean;
  request(name: string, payload?: unknown): Promise<Json>;
  chat: ((text: string) => boolean) & {
    history(): ChatMessage[];
    subscribe(fn: (m: ChatMessage[]) => void): () => void;
    setName(name: string): boolean;
  };
  onFrame(fn: FrameListener): () => void;
  onPush(fn: PushListener): () => void;
  paintFrame(target: HTMLCanvasElement, bytes: Uint8Array, mime?: string): Promise<void>;
  screenshot(): Promise<string | null>;
  onSnapshot(fn: SnapshotFn): () => void;
  set_view(v: ViewRequest): void;
  viewport(): View;
}

/** The panel's `canvas` in its frame: the interface, and the panel's data as last pushed. */
export type FrameCanvas = PanelApi & { data: unknown };

/**
 * Where a panel's body is: its box's corner and turn (world units, or the
 * frame's pixels once laid out in it), the body's offset in the box and
 * size; `badge` is the lower left corner of a badge the page shows over the
 * body's upper right (box units), if any.
 */
export interface Place {
  x: number; y: number; rot: number; ox: number; oy: number; w: number; h: number;
  opacity: number; hidden: boolean; inert: boolean; badge: [number, number] | null;
}

/** A body a frame asks the page to send to the file relay. */
export type HttpBody = string | Blob | ArrayBuffer | ArrayBufferView | null;
export interface HttpRequest { path: string; method: string; contentType: string | null; body: HttpBody }
export interface HttpResponse { status: number; statusText: string; contentType: string | null; body: ArrayBuffer }

/** The page's style rules and Latin fonts, which a React panels' frame may not fetch itself. */
export interface FontAsset { family: string; weight: string; style: string; unicodeRange: string; data: ArrayBuffer }
export interface FrameStyles { css: string; fonts: FontAsset[] }

type Api = PanelApi;

/** What a frame asks and the page answers with a reply of the same `callId`. */
export interface Calls {
  request: { args: Required<Parameters<Api['request']>>; result: Awaited<ReturnType<Api['request']>> };
  screenshot: { args: undefined; result: Awaited<ReturnType<Api['screenshot']>> };
  /** A React panels' runtime, a library it loads, or the page's styles ("styles"). */
  asset: { args: string; result: string | FrameStyles };
  http: { args: HttpRequest; result: HttpResponse };
}
export type CallOp = { [K in keyof Calls]: { op: K; callId: number; args: Calls[K]['args'] } }[keyof Calls];

/**
 * What a panel's `canvas` asks of the page, under the panel's token: its
 * methods' arguments (`onFrame`, `chat.subscribe`, `viewport` ask the page
 * to start posting frames, chat, the view; the chat's last unsubscribe
 * stops it).
 */
export type PanelOp =
  | Extract<CallOp, { op: 'request' | 'screenshot' }>
  | { op: 'send'; payload: Parameters<Api['send']>[0] }
  | { op: 'bytes'; bytes: Uint8Array }
  | { op: 'chat'; text: Parameters<Api['chat']>[0] }
  | { op: 'setName'; name: Parameters<Api['chat']['setName']>[0] }
  | { op: 'chatSubscribe' }
  | { op: 'chatUnsubscribe' }
  | { op: 'frames' }
  | { op: 'setView'; view: Parameters<Api['set_view']>[0] }
  | { op: 'viewport' }
  /** The answer to a snapshot the page asked for. */
  | { op: 'snapshot'; callId: number; result: string | null };

export type PointerPhase = 'down' | 'move' | 'up';
/**
 * A pointer the frame hands back to the page: where the frame saw it and on
 * the screen; `stray` is a touch outside the frame's panels.
 */
export interface PointerOp {
  op: 'pointer'; phase: PointerPhase; id: number; touch: boolean; primary: boolean; stray: boolean;
  x: number; y: number; sx: number; sy: number;
}

/** What belongs to the whole frame, under any of its tokens. */
export type FrameWideOp =
  | Extract<CallOp, { op: 'http' }>
  | { op: 'download'; path: string; filename: string }
  | PointerOp
  | { op: 'wheel'; dx: number; dy: number; mode: 0 | 1 | 2; ctrl: boolean; x: number; y: number }
  /** In a shared frame, `panel` is the token of the panel last used, if any. */
  | { op: 'error'; message: string; panel?: string };

/**
 * What the React panels' runtime tells the page: under the frame's token
 * (`asset`, `ready`, `failed`) or a panel's (`rendered`, `failed`, `height`, `hover`).
 */
export type RuntimeOp =
  | Extract<CallOp, { op: 'asset' }>
  | { op: 'ready' }
  | { op: 'failed'; message: string }
  | { op: 'rendered' }
  | { op: 'height'; h: number }
  | { op: 'hover'; on: boolean };

export type FrameOp = PanelOp | FrameWideOp | RuntimeOp;
/** An operation as a frame posts it, with the token it was given. */
export type FramePost = FrameOp & { kvPanel: string };

/** What the page tells a React panels' frame, under the frame's token. */
export interface Mount {
  kind: 'mount';
  token: string;
  id: string;
  code: string;
  libs: string[];
  data: Record<string, unknown>;
  plot: unknown;
  theme: Record<string, string>;
  autoHeight: boolean;
}
export type Control =
  | Mount
  | { kind: 'unmount'; token: string }
  | { kind: 'layout'; panels: Record<string, Place> }
  | { kind: 'zooming'; on: boolean };

/** A React panel's props as they change. */
export interface Props { kind: 'props'; data: unknown; plot: unknown; theme: Record<string, string> }

/** What the page posts into a frame, under one of its tokens. */
export type HostMessage =
  | { kind: 'frame'; bytes: Parameters<FrameListener>[0]; frameKind: Parameters<FrameListener>[1] }
  | { kind: 'push'; value: Parameters<PushListener>[0]; pushKind: Parameters<PushListener>[1]; data: unknown }
  | { kind: 'view'; view: ReturnType<Api['viewport']> }
  | Props
  | { kind: 'chat'; messages: Parameters<Parameters<Api['chat']['subscribe']>[0]>[0] }
  | { kind: 'reply'; callId: number; result: unknown; error?: string }
  /** The page asks for a picture of the panel: answered by a `snapshot` op. */
  | { kind: 'snapshot'; callId: number }
  | { kind: 'control'; control: Control };
/** A message as the page posts it into a frame, with the token it is for. */
export type HostPost = HostMessage & { kvHost: string };

/**
 * In a frame: its link to the page under one of its tokens, which the
 * frame's bridge gives the frame's own runtime (the page's side of the
 * bridge is pageBridge.ts).
 */
export interface PageLink {
  onProps(fn: (m: Props) => void): () => void;
  onControl(fn: (m: Control) => void): () => void;
  post(m: FrameOp): void;
  call<K extends keyof Calls>(op: K, args: Calls[K]['args']): Promise<Calls[K]['result']>;
  asset(name: 'styles'): Promise<FrameStyles>;
  asset(name: string): Promise<string>;
  report(e: unknown): void;
  /** Pushes held since the panel was made go to its listeners, and no more are held. */
  release(): void;
  /** A picture of the panel when its code gives none. */
  snapshot: null | (() => Promise<string | null>);
  dispose(): void;
}

/** What the page writes into a frame's bridge script. */
export interface BridgeConfig {
  token: string;
  /** The panel's id, as `canvas.id`. */
  id: string;
  data: unknown;
  forwardWheel: boolean;
  /** The page's origin and address: relative links in the frame resolve against them. */
  origin: string;
  base: string;
  /** A frame shared by a source's panels, which covers only their bodies. */
  shared?: boolean;
}

/** What the bridge puts on a frame's window. */
export interface FrameGlobals {
  /** A one-panel frame's panel. */
  canvas?: FrameCanvas;
  /** The frame's own token (in a one-panel frame, the panel's). */
  __kvHost?: PageLink;
  /** In a shared frame: each panel's own side. */
  __kvMake?(c: { token: string; id: string; data: unknown }): { canvas: FrameCanvas; host: PageLink };
}

/** Marks the end of a switch that handles every case. */
export function exhaustive(_: never) {}

/**
 * The file relay's address that `u` names, resolved against `base`, or
 * null: the only requests the page makes for a frame are downloads (GET)
 * and uploads (POST) of the relay of the page's own origin.
 */
export function relayTarget(u: string, method: string, base: string, origin: string): URL | null {
  let url: URL;
  try {
    url = new URL(u, base);
  } catch {
    return null;
  }
  if (url.origin !== origin) return null;
  const prefix = method === 'GET' ? '/__download__/' : method === 'POST' ? '/__upload__/' : null;
  return prefix !== null && url.pathname.startsWith(prefix) ? url : null;
}

// The page's checks of what a frame posts, one per operation: each gives
// the operation as its type says, or null to drop it. A number from a frame
// must be finite and of a sane size where the page computes with it.
type Fields = Record<string, unknown>;
const isFields = (v: unknown): v is Fields => typeof v === 'object' && v !== null && !Array.isArray(v);
const sane = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && Math.abs(n) < 1e7;
const isCallId = (n: unknown): n is number => typeof n === 'number';
const isHttpBody = (b: unknown): b is HttpBody =>
  b === null || typeof b === 'string' || b instanceof Blob || b instanceof ArrayBuffer || ArrayBuffer.isView(b);
const noFields = <K extends string>(op: K) => () => ({ op });

const CHECKS: { [K in FrameOp['op']]: (m: Fields) => Extract<FrameOp, { op: K }> | null } = {
  send: (m) => ({ op: 'send', payload: m.payload }),
  bytes: (m) => (m.bytes instanceof Uint8Array ? { op: 'bytes', bytes: m.bytes } : null),
  request: (m) => (isCallId(m.callId) && Array.isArray(m.args) && typeof m.args[0] === 'string'
    ? { op: 'request', callId: m.callId, args: [m.args[0], m.args[1]] } : null),
  screenshot: (m) => (isCallId(m.callId) ? { op: 'screenshot', callId: m.callId, args: undefined } : null),
  chat: (m) => (typeof m.text === 'string' ? { op: 'chat', text: m.text } : null),
  setName: (m) => (typeof m.name === 'string' ? { op: 'setName', name: m.name } : null),
  chatSubscribe: noFields('chatSubscribe'),
  chatUnsubscribe: noFields('chatUnsubscribe'),
  frames: noFields('frames'),
  // A field that is not a number is left out, as if not given.
  setView: (m) => {
    if (!isFields(m.view)) return null;
    const view: ViewRequest = {};
    for (const k of ['x', 'y', 'zoom'] as const) if (typeof m.view[k] === 'number') view[k] = m.view[k];
    return { op: 'setView', view };
  },
  viewport: noFields('viewport'),
  // No picture is an answer too.
  snapshot: (m) => (isCallId(m.callId) ? { op: 'snapshot', callId: m.callId, result: typeof m.result === 'string' ? m.result : null } : null),
  http: (m) => {
    const a = m.args;
    if (!isCallId(m.callId) || !isFields(a) || typeof a.path !== 'string' || typeof a.method !== 'string') return null;
    const body = a.body === undefined ? null : a.body;
    if (!isHttpBody(body)) return null;
    const contentType = typeof a.contentType === 'string' ? a.contentType : null;
    return { op: 'http', callId: m.callId, args: { path: a.path, method: a.method.toUpperCase(), contentType, body } };
  },
  download: (m) => (typeof m.path === 'string'
    ? { op: 'download', path: m.path, filename: typeof m.filename === 'string' ? m.filename : '' } : null),
  pointer: (m) => {
    const { phase, id, x, y, sx, sy } = m;
    if (phase !== 'down' && phase !== 'move' && phase !== 'up') return null;
    if (typeof id !== 'number' || !Number.isInteger(id) || !sane(x) || !sane(y) || !sane(sx) || !sane(sy)) return null;
    return { op: 'pointer', phase, id, touch: m.touch === true, primary: m.primary === true, stray: m.stray === true, x, y, sx, sy };
  },
  wheel: (m) => {
    const { dx, dy, x, y, mode } = m;
    if (!sane(dx) || !sane(dy) || !sane(x) || !sane(y) || (mode !== 0 && mode !== 1 && mode !== 2)) return null;
    return { op: 'wheel', dx, dy, mode, ctrl: m.ctrl === true, x, y };
  },
  error: (m) => ({ op: 'error', message: String(m.message), panel: typeof m.panel === 'string' ? m.panel : undefined }),
  asset: (m) => (isCallId(m.callId) && typeof m.args === 'string' ? { op: 'asset', callId: m.callId, args: m.args } : null),
  ready: noFields('ready'),
  failed: (m) => ({ op: 'failed', message: String(m.message) }),
  rendered: noFields('rendered'),
  height: (m) => (typeof m.h === 'number' && Number.isFinite(m.h) ? { op: 'height', h: m.h } : null),
  hover: (m) => ({ op: 'hover', on: m.on === true }),
};

/** What a frame posted, as the operation it names, or null when it is not a well-formed one. */
export function checkFrameOp(m: unknown): FrameOp | null {
  if (!isFields(m) || typeof m.op !== 'string' || !Object.hasOwn(CHECKS, m.op)) return null;
  return (CHECKS[m.op as FrameOp['op']] as (m: Fields) => FrameOp | null)(m);
}

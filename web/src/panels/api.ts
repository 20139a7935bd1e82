// The page's side of the interface a panel's code gets as `canvas` (see
// frameProtocol.ts): events to its owner, requests, chat, binary frames, pushes,
// images and the view.
import { store } from '../canvas/store';
import { applyView, viewport } from '../canvas/camera';
import { request, send, sendInputBytes } from '../net';
import { getApp, chatListeners } from '../session';
import { screenshotPanel } from '../imaging';
import type { ChatMessage, Json } from '../protocol';
import type { PanelApi } from './frameProtocol';
import { paintFrame } from './bothSides';

const isBytes = (v: unknown): v is ArrayBuffer | ArrayBufferView => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
const toBytes = (v: ArrayBuffer | ArrayBufferView) =>
  v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);

export function makePanelApi(id: string): PanelApi {
  const operable = () => store.panels.get(id)?.operable !== false;
  const chat = Object.assign((text: string) => (typeof text === 'string' && text.trim() ? send({ type: 'chat', text }) : false), {
    history: () => getApp().chat,
    subscribe: (fn: (m: ChatMessage[]) => void) => {
      chatListeners.add(fn);
      return () => {
        chatListeners.delete(fn);
      };
    },
    setName: (name: string) => (typeof name === 'string' && name.trim() ? send({ type: 'set_name', name }) : false),
  });
  return {
    id,
    send(payload) {
      if (!operable()) return false;
      if (isBytes(payload)) return sendInputBytes(id, toBytes(payload));
      return send({ type: 'input', id, payload: payload === undefined ? null : payload });
    },
    request(name, payload = {}) {
      if (!operable()) return Promise.reject(new Error('the panel is offline'));
      return request(id, String(name), (payload ?? null) as Json);
    },
    chat,
    onFrame(fn) {
      const off = store.listen(store.frameListeners, id, fn);
      // A panel that mounts late still shows the latest frame.
      const last = store.lastFrame.get(id);
      if (last) queueMicrotask(() => fn(last.payload, last.kind));
      return off;
    },
    onPush(fn) {
      return store.listen(store.pushListeners, id, fn);
    },
    paintFrame,
    screenshot: () => screenshotPanel(id),
    onSnapshot(fn) {
      store.snapshots.set(id, fn);
      return () => {
        if (store.snapshots.get(id) === fn) store.snapshots.delete(id);
      };
    },
    set_view: (v) => applyView(v),
    viewport,
  };
}

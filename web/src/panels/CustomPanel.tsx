// Runs a "Custom" panel: its HTML in a sandboxed frame, the panel interface
// carried over postMessage.
import { useEffect, useMemo, useRef } from 'react';
import { bridgeScript, frameDocument } from './bridge';
import type { PanelApi } from './api';
import type { PanelRecord } from '../canvas/store';
import { getApp, chatListeners } from '../session';
import { store } from '../canvas/store';
import { subscribeCamera, viewport, zoomAt, getCamera, setCamera } from '../canvas/camera';

let tokens = 0;

export function CustomPanel({ panel, api, onError }: { panel: PanelRecord; api: PanelApi; onError(m: string): void }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const html = typeof panel.props.html === 'string' ? panel.props.html : '';
  const forwardWheel = panel.props.forwardWheel !== false;
  const token = useMemo(() => `kv${++tokens}${Math.random().toString(36).slice(2)}`, [html]);
  // The document is built once per html; later data reaches it as pushes.
  const doc = useMemo(() => frameDocument(html, bridgeScript(token, panel.data, forwardWheel)), [html, token]);
  const dataRef = useRef(panel.data);
  dataRef.current = panel.data;

  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    const win = () => frame.contentWindow;
    const toFrame = (m: object, transfer?: Transferable[]) => win()?.postMessage({ kvHost: token, ...m }, '*', transfer ?? []);
    const snapWaits = new Map<number, (v: string | null) => void>();
    let snapSerial = 0;
    const cleanups: (() => void)[] = [];
    let framesOn = false;

    const onMessage = async (e: MessageEvent) => {
      const m = e.data;
      if (e.source !== win() || !m || m.kvPanel !== token) return;
      const reply = (result: unknown, error?: string) => toFrame({ kind: 'reply', callId: m.callId, result, error });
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
        case 'snapshot': {
          const w = snapWaits.get(m.callId);
          snapWaits.delete(m.callId);
          w?.(typeof m.result === 'string' ? m.result : null);
          break;
        }
        case 'wheel': {
          const r = frame.getBoundingClientRect();
          const sx = r.left + m.x * (r.width / (frame.offsetWidth || 1)), sy = r.top + m.y * (r.height / (frame.offsetHeight || 1));
          if (m.ctrl || m.mode === 1) zoomAt(sx, sy, Math.exp(-m.dy * (m.mode === 1 ? 0.05 : 0.0025)));
          else {
            const c = getCamera();
            setCamera({ ...c, x: c.x - m.dx, y: c.y - m.dy });
          }
          break;
        }
        case 'error':
          onError(String(m.message));
          break;
      }
    };
    window.addEventListener('message', onMessage);
    cleanups.push(() => window.removeEventListener('message', onMessage));
    cleanups.push(api.onPush((value, kind) => toFrame({ kind: 'push', value, pushKind: kind, data: store.panels.get(panel.id)?.data ?? dataRef.current })));
    cleanups.push(api.onSnapshot(() => new Promise<string | null>((resolve) => {
      const id = ++snapSerial;
      snapWaits.set(id, resolve);
      toFrame({ kind: 'snapshot', callId: id });
      setTimeout(() => {
        if (snapWaits.delete(id)) resolve(null);
      }, 5000);
    })));
    const sendView = () => toFrame({ kind: 'view', view: viewport() });
    frame.addEventListener('load', sendView);
    cleanups.push(() => frame.removeEventListener('load', sendView));
    cleanups.push(subscribeCamera(sendView));
    return () => cleanups.forEach((c) => c());
  }, [token]);

  const permissions = typeof panel.props.permissions === 'string' ? panel.props.permissions : '';
  return (
    <iframe ref={ref} className="kv-fill kv-frame" title={panel.id} srcDoc={doc}
      sandbox="allow-scripts allow-popups allow-forms allow-downloads"
      allow={permissions || undefined} />
  );
}

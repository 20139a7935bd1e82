// Runs a "Custom" panel: its HTML in a sandboxed frame, the panel interface
// carried over postMessage.
import { useLayoutEffect, useMemo, useRef } from 'react';
import { bridgeScript, frameDocument } from './frameDocument';
import { newToken, useFrameBridge } from './pageBridge';
import type { PanelApi } from './frameProtocol';
import { store, type PanelRecord } from '../canvas/store';

export function CustomPanel({ panel, api, onError }: { panel: PanelRecord; api: PanelApi; onError(m: string): void }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const html = typeof panel.props.html === 'string' ? panel.props.html : '';
  const forwardWheel = panel.props.forwardWheel !== false;
  const token = useMemo(newToken, [html]);
  useFrameBridge(ref, token, panel.id, api, { onError, holdPushesUntilLoad: true });
  // The document is written once per html, in the same step as the bridge
  // starts listening and with the data as the store holds it then: every
  // later change reaches it as a push.
  useLayoutEffect(() => {
    const data = store.panels.get(panel.id)?.data ?? panel.data;
    ref.current!.srcdoc = frameDocument(html, bridgeScript({ token, id: panel.id, data, forwardWheel, origin: location.origin, base: location.href }));
  }, [html, token]);

  const permissions = typeof panel.props.permissions === 'string' ? panel.props.permissions : '';
  return (
    <iframe ref={ref} className="kv-fill kv-frame" title={panel.id}
      sandbox="allow-scripts allow-popups allow-forms allow-downloads"
      allow={permissions || undefined} />
  );
}

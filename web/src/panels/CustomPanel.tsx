// Runs a "Custom" panel: its HTML in a sandboxed frame, the panel interface
// carried over postMessage.
import { useMemo, useRef } from 'react';
import { bridgeScript, frameDocument } from './bridge';
import { newToken, useFrameBridge } from './frameHost';
import type { PanelApi } from './api';
import type { PanelRecord } from '../canvas/store';

export function CustomPanel({ panel, api, onError }: { panel: PanelRecord; api: PanelApi; onError(m: string): void }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const html = typeof panel.props.html === 'string' ? panel.props.html : '';
  const forwardWheel = panel.props.forwardWheel !== false;
  const token = useMemo(newToken, [html]);
  // The document is built once per html; later data reaches it as pushes.
  const doc = useMemo(() => frameDocument(html, bridgeScript({ token, id: panel.id, data: panel.data, forwardWheel, origin: location.origin, base: location.href })), [html, token]);
  useFrameBridge(ref, token, panel.id, api, { onError });

  const permissions = typeof panel.props.permissions === 'string' ? panel.props.permissions : '';
  return (
    <iframe ref={ref} className="kv-fill kv-frame" title={panel.id} srcDoc={doc}
      sandbox="allow-scripts allow-popups allow-forms allow-downloads"
      allow={permissions || undefined} />
  );
}

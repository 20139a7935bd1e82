// One panel on the canvas: its frame, moving, resizing, deleting, its error
// state, and greyed-out while its source is offline.
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { ErrorBoundary } from './ErrorBoundary';
import { ReactPanel } from './ReactPanel';
import { CustomPanel } from './CustomPanel';
import { makePanelApi } from './api';
import { themeVars } from './pageBridge';
import { store, type PanelRecord } from '../canvas/store';
import { getCamera } from '../canvas/camera';
import { onPinchStart } from '../canvas/forwarded';
import { send } from '../net';
import { noteGraveyardSource } from '../ui/graveyardState';

interface Props {
  panel: PanelRecord;
  hidden: boolean; // kept mounted but off-screen
  selected: boolean;
  onSelect(id: string, add: boolean): void;
}

export const PanelHost = memo(function PanelHost({ panel, hidden, selected, onSelect }: Props) {
  const api = useMemo(() => makePanelApi(panel.id), [panel.id]);
  const [error, setError] = useState<string | null>(null);
  const [drag, setDrag] = useState<{ x: number; y: number; w: number; h: number } | null>(null);
  const lastError = useRef('');

  const onError = useCallback((message: string) => {
    setError(message);
    if (lastError.current === message) return;
    lastError.current = message;
    send({ type: 'panel_error', id: panel.id, error: message });
  }, [panel.id]);

  const box = drag ?? { x: panel.x, y: panel.y, w: panel.w, h: panel.h };
  const inert = !panel.operable;

  // Moving by the title bar, resizing by the corner; "layout" goes out on release.
  // A finger goes on to the canvas as well, which counts the fingers down: a
  // second one makes a pinch, which takes this one over and ends the move
  // with nothing sent.
  const startGesture = (e: React.PointerEvent, mode: 'move' | 'resize') => {
    if (e.button !== 0 || inert) return;
    if (e.pointerType !== 'touch') e.stopPropagation();
    e.preventDefault();
    onSelect(panel.id, e.shiftKey);
    const el = e.currentTarget as HTMLElement;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      /* a stray touch (see CanvasView), which comes to this element all along */
    }
    const z = getCamera().z;
    const sx = e.clientX, sy = e.clientY;
    const start = { x: panel.x, y: panel.y, w: panel.w, h: panel.h };
    let cur = start;
    const move = (ev: PointerEvent) => {
      const dx = (ev.clientX - sx) / z, dy = (ev.clientY - sy) / z;
      cur = mode === 'move'
        ? { ...start, x: Math.round(start.x + dx), y: Math.round(start.y + dy) }
        : { ...start, w: Math.max(60, Math.round(start.w + dx)), h: Math.max(40, Math.round(start.h + dy)) };
      setDrag(cur);
    };
    const stop = () => {
      offPinch();
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', lost);
      el.removeEventListener('lostpointercapture', lost);
      setDrag(null);
    };
    // The pointer taken by something else (a pinch, the browser): the panel goes back.
    const lost = () => stop();
    const up = () => {
      stop();
      if (cur === start) return;
      const msg = mode === 'move' ? { x: cur.x, y: cur.y } : { w: cur.w, h: cur.h };
      store.update(panel.id, msg);
      send({ type: 'layout', id: panel.id, ...msg });
    };
    const offPinch = e.pointerType === 'touch' ? onPinchStart(lost) : () => {};
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', lost);
    el.addEventListener('lostpointercapture', lost);
  };

  const remove = (e: React.MouseEvent) => {
    e.stopPropagation();
    // A press of Enter or Space (a click with no detail) deletes only an ×
    // that shows: never one that has the focus while its bar is hidden.
    const bar = e.currentTarget.parentElement;
    if (e.detail === 0 && bar && Number(getComputedStyle(bar).opacity) < 1) return;
    noteGraveyardSource(panel.id);
    send({ type: 'graveyard', id: panel.id });
  };

  const autoH = panel.props.autoH === true;
  const frameColor = panel.frameColor ?? undefined;
  const title = panel.name ?? panel.id.slice(panel.id.lastIndexOf(':') + 1);
  return (
    <div
      className={'kv-panel' + (selected ? ' kv-panel-selected' : '') + (inert ? ' kv-panel-offline' : '') + (drag ? ' kv-panel-dragging' : '')}
      data-panel-id={panel.id}
      data-operable={panel.operable ? 'true' : 'false'}
      style={{
        transform: `translate(${box.x}px, ${box.y}px)` + (panel.rotation ? ` rotate(${panel.rotation}rad)` : ''),
        width: box.w,
        height: autoH ? undefined : box.h,
        minHeight: autoH ? box.h : undefined,
        opacity: panel.opacity,
        visibility: hidden ? 'hidden' : undefined,
        borderColor: frameColor,
        ...themeVars(panel.data),
      }}
    >
      <div className="kv-panel-bar" onPointerDown={(e) => startGesture(e, 'move')}>
        <span className="kv-panel-title" title={`${panel.id} — ${panel.owner}`}>{title}</span>
        <span className="kv-panel-owner">{panel.owner}</span>
        {!inert && <button className="kv-panel-close" title="Delete panel" onPointerDown={(e) => e.stopPropagation()} onClick={remove}>×</button>}
      </div>
      <div className="kv-panel-body" inert={inert || undefined}>
        <ErrorBoundary onError={onError} resetKey={panel.props}>
          {panel.component === 'Custom'
            ? <CustomPanel panel={panel} api={api} onError={onError} />
            : <ReactPanel panel={panel} api={api} onError={onError} at={box} hidden={hidden} />}
        </ErrorBoundary>
        {error && panel.component === 'Custom' && (
          <div className="kv-panel-error kv-panel-error-overlay" role="alert"><strong>This panel failed</strong><pre>{error}</pre></div>
        )}
      </div>
      {inert && <div className="kv-panel-offline-badge">offline</div>}
      {!inert && <div className="kv-panel-resize" onPointerDown={(e) => startGesture(e, 'resize')} />}
    </div>
  );
});

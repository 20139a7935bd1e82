// The canvas: pan and zoom, shapes, panels and the tools that change them.
// The keyboard is in shortcuts.ts, the wheel, pinches and what frames hand
// back in gestures.ts, what each tool does with the pointer in tools/, text
// editing in TextEditor.tsx; this component routes the pointer and renders.
import { useCallback, useEffect, useRef, useState } from 'react';
import { outlineOf, store } from './store';
import { toCanvas, useCamera, viewport } from './camera';
import { ShapeView } from './ShapeView';
import { endsOf, isLinear, shapeBox, type Box, type ShapeRecord } from './records';
import { commit } from './history';
import { getTools, useTools } from './tools/state';
import { TOOL_HANDLERS } from './tools';
import { panGesture } from './tools/pan';
import type { Gesture, PointerContext } from './tools/types';
import { commitText, editorFor, TextEditor, textAt, type Editing } from './TextEditor';
import { useShortcuts } from './shortcuts';
import { useFrameGestures, useNoTouchScroll, usePinch, useWheelZoom } from './gestures';
import { sendCursor } from './live';
import { PanelHost } from '../panels/PanelHost';
import { PanelsGuard } from '../panels/ErrorBoundary';
import { SourceFrames } from '../panels/sourceFrame';
import { send } from '../net';
import { emptyDiff } from '../protocol';
import { noteGraveyardSource } from '../ui/graveyardState';
import { getApp } from '../session';

export function boxOf(id: string): Box | null {
  const s = store.shapes.get(id);
  if (s) return shapeBox(s);
  const p = store.panels.get(id);
  return p ? { x: p.x, y: p.y, w: p.w, h: p.h } : null;
}

export function CanvasView() {
  const cam = useCamera();
  const version = store.shown.use();
  const tools = useTools();
  const [sel, setSel] = useState<Set<string>>(new Set());
  const [draft, setDraft] = useState<ShapeRecord | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);

  // Forget selected ids that are gone.
  useEffect(() => {
    setSel((s) => {
      const n = new Set([...s].filter((id) => store.shapes.has(id) || store.panels.has(id)));
      return n.size === s.size ? s : n;
    });
  }, [version]);

  const onSelect = useCallback((id: string, add: boolean) => {
    setSel((s) => (add ? new Set([...s, id]) : s.has(id) && s.size === 1 ? s : new Set([id])));
  }, []);

  const deleteSelection = () => {
    const d = emptyDiff();
    for (const id of sel) {
      const w = store.wire(id);
      if (w !== undefined) d.removed[id] = w;
      else if (store.panels.has(id)) {
        noteGraveyardSource(id);
        send({ type: 'graveyard', id });
      }
    }
    commit(d);
    setSel(new Set());
  };

  const { space, spaceHeld } = useShortcuts({ selection: sel, clearSelection: () => setSel(new Set()), deleteSelection, edit: setEditing });
  useWheelZoom(root);
  useNoTouchScroll(root);
  // What was begun gives way to a pinch, or to a touch that came to nothing.
  const drop = () => {
    gesture.current = null;
    setDraft(null);
  };
  const pinch = usePinch(root, drop);
  const frames = useFrameGestures(root, pinch, () => !!gesture.current || !!editing, drop);

  // The canvas holds the pointers it is given; a stray touch is held by its frame.
  const capture = (id: number) => {
    try {
      root.current!.setPointerCapture(id);
    } catch {
      /* a stray touch, which no element can capture */
    }
  };
  const context = (e: React.PointerEvent): PointerContext => {
    const [x, y] = toCanvas(e.clientX, e.clientY);
    return { e, x, y, tools, sel, setSel, draft, setDraft, edit: setEditing };
  };

  const onPointerDown = (e: React.PointerEvent) => {
    const target = e.target as HTMLElement;
    if (target.closest('.kv-text-editor') || editing) return;
    if (pinch.touchDown(e)) {
      e.preventDefault();
      return;
    }
    const handler = TOOL_HANDLERS[getTools().tool];
    // Panning wins over whatever lies under the pointer, panels included.
    if (e.button === 1 || handler.takesEveryPress || space.current) {
      // No autoscroll or paste on the middle button. The left press keeps its
      // default, which takes the focus off a toolbar button that would otherwise
      // take the release of a held Space as a press.
      if (e.button === 1) e.preventDefault();
      capture(e.pointerId);
      gesture.current = e.button === 1 || space.current ? panGesture(e) : handler.down(context(e));
      return;
    }
    if (target.closest('.kv-panel')) return;
    capture(e.pointerId);
    if (e.button !== 0) return;
    gesture.current = handler.down(context(e));
  };

  const onPointerMove = (e: React.PointerEvent) => {
    if (getApp().cursors) sendCursor(e.clientX, e.clientY);
    if (frames.pointerMove(e)) return;
    if (pinch.touchMove(e)) return;
    gesture.current?.move?.(context(e));
  };

  const onPointerUp = (e: React.PointerEvent) => {
    if (frames.pointerUp(e)) return;
    if (pinch.touchUp(e)) return;
    const g = gesture.current;
    gesture.current = null;
    g?.up?.(context(e));
  };

  // The canvas holds the pointer during a press, so the double click lands on
  // it, not on the shape: what lies under the pointer decides.
  const onDoubleClick = (e: React.MouseEvent) => {
    if (editing || (e.target as HTMLElement).closest('.kv-panel, .kv-text-editor')) return;
    const r = textAt(e.clientX, e.clientY);
    if (!r) return;
    gesture.current = null;
    setSel(new Set([r.id]));
    setEditing(editorFor(r));
  };

  const finishText = (text: string) => {
    const ed = editing;
    setEditing(null);
    if (ed) commitText(ed, text, tools.color);
  };

  // Panels outside the view (with a margin) are not mounted unless they ask to stay.
  const vp = viewport();
  const margin = Math.max(vp.w, vp.h) * 0.25;
  const visible = (b: Box) => b.x < vp.x + vp.w + margin && b.x + b.w > vp.x - margin && b.y < vp.y + vp.h + margin && b.y + b.h > vp.y - margin;

  const ids = store.sorted(store.shapes.keys());
  const plain: ShapeRecord[] = [], linear: ShapeRecord[] = [];
  for (const id of ids) {
    const r = store.shapes.get(id)!;
    (isLinear(r) ? linear : plain).push(r);
  }
  const panels = store.sorted(store.panels.keys()).map((id) => store.panels.get(id)!);
  // While the hand tool or Space is on, presses go to the canvas, not to what lies on it.
  const panning = tools.tool === 'hand' || spaceHeld;
  const cursor = panning ? 'grab' : tools.tool === 'select' ? 'default' : tools.tool === 'text' ? 'text' : 'crosshair';
  const grid = 24 * cam.z;

  return (
    <div ref={root} className="kv-canvas" style={{ cursor, backgroundSize: `${grid}px ${grid}px`, backgroundPosition: `${cam.x}px ${cam.y}px` }}
      onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerUp}
      onDoubleClick={onDoubleClick} data-zoom={cam.z.toFixed(3)}>
      <div className="kv-world" style={{ transform: `translate(${cam.x}px, ${cam.y}px) scale(${cam.z})`, pointerEvents: panning ? 'none' : undefined }}>
        <svg className="kv-svg" width="1" height="1">
          {plain.map((r) => (r.id === editing?.id ? null : <ShapeView key={r.id} r={r} outlineOf={outlineOf} version={0} />))}
          {draft && !isLinear(draft) && <ShapeView r={draft} outlineOf={outlineOf} version={0} />}
        </svg>
        <PanelsGuard>
          {panels.map((p) => {
            const keep = p.props.keepMounted === true;
            const vis = visible(p);
            if (!vis && !keep) return null;
            return <PanelHost key={p.id} panel={p} hidden={!vis} selected={sel.has(p.id)} onSelect={onSelect} />;
          })}
          <SourceFrames />
        </PanelsGuard>
        <svg className="kv-svg kv-svg-top" width="1" height="1">
          {linear.map((r) => <ShapeView key={r.id} r={r} outlineOf={outlineOf} version={version} />)}
          {draft && isLinear(draft) && <ShapeView r={draft} outlineOf={outlineOf} version={version} />}
          {[...sel].map((id) => <Selection key={id} id={id} z={cam.z} />)}
        </svg>
      </div>
      {editing && <TextEditor editing={editing} color={editing.color ?? tools.color} onDone={finishText} />}
    </div>
  );
}

function Selection({ id, z }: { id: string; z: number }) {
  const s = store.shapes.get(id);
  const b = boxOf(id);
  if (!b || !s) return null;
  const pad = 4 / z, hs = 8 / z;
  if (isLinear(s)) {
    const [a, e] = endsOf(s, outlineOf);
    return <g className="kv-selection"><circle cx={a[0]} cy={a[1]} r={hs / 2} /><circle cx={e[0]} cy={e[1]} r={hs / 2} /></g>;
  }
  const cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  const rot = s.rotation ? `rotate(${(s.rotation * 180) / Math.PI} ${cx} ${cy})` : undefined;
  return (
    <g className="kv-selection" transform={rot}>
      <rect x={b.x - pad} y={b.y - pad} width={b.w + pad * 2} height={b.h + pad * 2} strokeWidth={1.5 / z} />
      <line x1={cx} y1={b.y - pad} x2={cx} y2={b.y - pad - 18 / z} strokeWidth={1.5 / z} />
      <circle className="kv-handle" data-handle="rotate" data-for={id} cx={cx} cy={b.y - pad - 18 / z} r={hs / 2} strokeWidth={1.5 / z} />
      <rect className="kv-handle" data-handle="resize" data-for={id} x={b.x + b.w + pad - hs / 2} y={b.y + b.h + pad - hs / 2} width={hs} height={hs} strokeWidth={1.5 / z} />
    </g>
  );
}

// The canvas: pan and zoom, shapes, panels and the tools that change them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { outlineOf, store } from './store';
import { getCamera, resetView, scrollsFurther, setCamera, toCanvas, useCamera, wheelAt, zoomAt, zoomToFit, viewport } from './camera';
import { ShapeView } from './ShapeView';
import { clone, endsOf, pointsOf, shapeBox, wireOf, type Box, type ShapeRecord } from './records';
import { commit, newId, redo, undo } from './history';
import { getTools, setTools, TOOLS, useTools } from './tools';
import { PanelHost } from '../panels/PanelHost';
import { PanelsGuard } from '../panels/ErrorBoundary';
import { SourceFrames } from '../panels/sourceFrame';
import { send } from '../net';
import { emptyDiff, type Json } from '../protocol';
import { noteGraveyardSource } from '../ui/graveyardState';
import { getApp } from '../session';
import { onForwardedPointer, pinchStarted, type ForwardedPointer } from './forwarded';

const useStoreVersion = () => store.shown.use();

export function boxOf(id: string): Box | null {
  const s = store.shapes.get(id);
  if (s) return shapeBox(s);
  const p = store.panels.get(id);
  return p ? { x: p.x, y: p.y, w: p.w, h: p.h } : null;
}

type Gesture =
  | { kind: 'pan'; sx: number; sy: number; cx: number; cy: number }
  | { kind: 'move'; sx: number; sy: number; before: Map<string, ShapeRecord>; moved: boolean }
  | { kind: 'resize' | 'rotate'; id: string; before: ShapeRecord; sx: number; sy: number }
  | { kind: 'create'; x0: number; y0: number; bindStart?: string }
  | { kind: 'text'; x: number; y: number; id?: string };

interface Editing {
  id?: string; // the text shape being edited; none for a new one
  x: number;
  y: number;
  text: string;
  size: number;
  color?: string;
}

const isText = (id: string | null | undefined) => (id ? store.shapes.get(id)?.type === 'text' : false);

/** The editor over an existing text shape. */
function editorFor(r: ShapeRecord): Editing {
  return { id: r.id, x: r.x, y: r.y, text: String(r.props.text ?? ''), size: typeof r.props.size === 'number' ? r.props.size : 20,
    color: typeof r.props.color === 'string' ? r.props.color : undefined };
}

/** The topmost text shape under a screen point. */
function textAt(clientX: number, clientY: number): ShapeRecord | undefined {
  for (const el of document.elementsFromPoint(clientX, clientY)) {
    const id = el.closest('[data-shape-id]')?.getAttribute('data-shape-id');
    if (id && isText(id)) return store.shapes.get(id);
  }
  return undefined;
}

const isLinear = (r: ShapeRecord) => r.type === 'line' || r.type === 'arrow';

// While a shape is dragged, others see it move: throttled diffs that are not
// undo steps; the gesture's end commits one [before, after] for the whole move.
const LIVE_MS = 50;
let liveAt = 0;
const livePrev = new Map<string, Json>();
function sendLive(ids: Iterable<string>, force = false) {
  const now = performance.now();
  if (!force && now - liveAt < LIVE_MS) return;
  liveAt = now;
  const d = emptyDiff();
  for (const id of ids) {
    const cur = store.wire(id);
    const prev = livePrev.get(id);
    if (cur === undefined || prev === undefined) continue;
    d.updated[id] = [prev, cur];
    livePrev.set(id, cur);
  }
  if (Object.keys(d.updated).length) send({ type: 'draw', diff: d });
}
// With cursors on, our pointer position goes out a few times a second.
let cursorAt = 0;
function sendCursor(sx: number, sy: number) {
  const now = performance.now();
  if (now - cursorAt < 100) return;
  cursorAt = now;
  const [x, y] = toCanvas(sx, sy);
  send({ type: 'cursor', x: Math.round(x), y: Math.round(y) });
}

function startLive(ids: Iterable<string>) {
  livePrev.clear();
  for (const id of ids) {
    const w = store.wire(id);
    if (w !== undefined) livePrev.set(id, w);
  }
}

// Pointer ids of stray touches, far above the browser's own.
let nextStrayId = 1 << 24;
const userActive = () => (navigator as Navigator & { userActivation?: { isActive: boolean } }).userActivation?.isActive === true;

function targetAt(clientX: number, clientY: number, skip?: string): string | undefined {
  for (const el of document.elementsFromPoint(clientX, clientY)) {
    const s = el.closest('[data-shape-id]')?.getAttribute('data-shape-id');
    if (s && s !== skip) {
      const r = store.shapes.get(s);
      if (r && !isLinear(r)) return s;
    }
    const p = el.closest('[data-panel-id]')?.getAttribute('data-panel-id');
    if (p) return p;
  }
  return undefined;
}

export function CanvasView() {
  const cam = useCamera();
  const version = useStoreVersion();
  const tools = useTools();
  const [sel, setSel] = useState<Set<string>>(new Set());
  const [draft, setDraft] = useState<ShapeRecord | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const space = useRef(false);
  const [spaceHeld, setSpaceHeld] = useState(false);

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

  const deleteSelection = useCallback(() => {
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
  }, [sel]);

  // Keyboard: tools, undo and redo, delete, the view, editing a text.
  useEffect(() => {
    const holdSpace = (on: boolean) => {
      if (space.current === on) return;
      space.current = on;
      setSpaceHeld(on);
    };
    const down = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      if (t.closest('input, textarea, select, [contenteditable], iframe, .kv-panel-body')) return;
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === ' ') holdSpace(true);
      // By the key's place, so that Shift+1 is the same on every layout.
      if (e.shiftKey && !mod && !e.altKey && (e.code === 'Digit1' || e.code === 'Digit0')) {
        e.preventDefault();
        if (e.code === 'Digit1') zoomToFit();
        else resetView();
      } else if (e.key === 'Enter' && !mod && !e.shiftKey && sel.size === 1 && isText([...sel][0])) {
        e.preventDefault();
        setEditing(editorFor(store.shapes.get([...sel][0])!));
      } else if (mod && e.key.toLowerCase() === 'z') {
        e.preventDefault();
        if (e.shiftKey) redo();
        else undo();
      } else if (mod && e.key.toLowerCase() === 'y') {
        e.preventDefault();
        redo();
      } else if (e.key === 'Delete' || e.key === 'Backspace') {
        if (sel.size) {
          e.preventDefault();
          deleteSelection();
        }
      } else if (e.key === 'Escape') {
        setSel(new Set());
        setTools({ tool: 'select' });
      } else if (!mod && !e.altKey) {
        const t2 = TOOLS.find((x) => x.key === e.key.toLowerCase());
        if (t2) setTools({ tool: t2.tool });
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.key === ' ') holdSpace(false);
    };
    // A space released in another window never comes back as a keyup here.
    const blur = () => holdSpace(false);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
    };
  }, [sel, deleteSelection]);

  // Wheel: Ctrl or Cmd with the wheel, and a trackpad pinch (which arrives as
  // a wheel with Ctrl), zoom about the pointer; the plain wheel pans, over
  // panels too, unless what is under the pointer can still scroll that way.
  useEffect(() => {
    const el = root.current!;
    const wheel = (e: WheelEvent) => {
      const zoom = e.ctrlKey || e.metaKey;
      const t = e.target as HTMLElement;
      if (!zoom && scrollsFurther(t, e.deltaX, e.deltaY, t.closest('.kv-panel'))) return;
      e.preventDefault();
      wheelAt(e.clientX, e.clientY, e.deltaX, e.deltaY, e.deltaMode, zoom);
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);

  // Two fingers anywhere, panels included, pinch to zoom and pan together.
  // The page's own fingers are keyed by pointer id; fingers that a panel
  // frame forwards carry string keys of their own.
  const touches = useRef(new Map<number | string, [number, number]>());
  const pinch = useRef<{ d: number; mx: number; my: number } | null>(null);
  const fingerDown = (key: number | string, x: number, y: number) => {
    touches.current.set(key, [x, y]);
    if (touches.current.size !== 2 || pinch.current) return false;
    for (const id of touches.current.keys()) {
      if (typeof id !== 'number') continue;
      try {
        root.current!.setPointerCapture(id);
      } catch {
        /* a finger that has already lifted */
      }
    }
    const [[x1, y1], [x2, y2]] = [...touches.current.values()];
    pinch.current = { d: Math.hypot(x2 - x1, y2 - y1), mx: (x1 + x2) / 2, my: (y1 + y2) / 2 };
    gesture.current = null;
    setDraft(null);
    pinchStarted();
    return true;
  };
  const fingerMove = (key: number | string, x: number, y: number) => {
    if (!touches.current.has(key)) return false;
    touches.current.set(key, [x, y]);
    const p = pinch.current;
    if (!p || touches.current.size !== 2) return false;
    const [[x1, y1], [x2, y2]] = [...touches.current.values()];
    const d = Math.hypot(x2 - x1, y2 - y1), mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    const c = getCamera();
    setCamera({ ...c, x: c.x + mx - p.mx, y: c.y + my - p.my });
    if (p.d > 0 && d > 0) zoomAt(mx, my, d / p.d);
    pinch.current = { d, mx, my };
    return true;
  };
  const fingerUp = (key: number | string) => {
    touches.current.delete(key);
    if (touches.current.size < 2 && pinch.current) {
      pinch.current = null;
      return true;
    }
    return false;
  };
  // The first finger of a touch, here or in a frame: every finger still
  // listed lifted where we could not see it (a frame that lost it, a pinch
  // whose end went elsewhere), and a pinch left over is over.
  const firstFinger = () => {
    touches.current.clear();
    pinch.current = null;
  };
  const touchDown = (e: React.PointerEvent) => {
    if (e.pointerType !== 'touch') return false;
    if (e.isPrimary) firstFinger();
    return fingerDown(e.pointerId, e.clientX, e.clientY);
  };
  const touchMove = (e: React.PointerEvent) => fingerMove(e.pointerId, e.clientX, e.clientY);
  const touchUp = (e: React.PointerEvent) => fingerUp(e.pointerId);

  // A frame swallows the pointer over it; it hands back a middle-button drag
  // and its touches, which move the camera as they would over the canvas.
  const framePan = useRef<{ key: string; sx: number; sy: number; cx: number; cy: number } | null>(null);
  const forwarded = useRef<(p: ForwardedPointer) => void>(() => {});
  forwarded.current = (p) => {
    if (p.touch && p.stray) {
      strayTouch(p);
      return;
    }
    if (p.touch) {
      if (p.phase === 'down') {
        if (p.primary) firstFinger();
        fingerDown(p.key, p.x, p.y);
      }
      else if (p.phase === 'move') fingerMove(p.key, p.x, p.y);
      else fingerUp(p.key);
      return;
    }
    const fp = framePan.current;
    if (p.phase === 'down') {
      if (gesture.current || editing) return;
      const c = getCamera();
      framePan.current = { key: p.key, sx: p.x, sy: p.y, cx: c.x, cy: c.y };
    } else if (fp && fp.key === p.key) {
      // A frame that went away lifts its pointer with no place.
      if (Number.isFinite(p.x) && Number.isFinite(p.y)) setCamera({ ...getCamera(), x: fp.cx + p.x - fp.sx, y: fp.cy + p.y - fp.sy });
      if (p.phase === 'up') framePan.current = null;
    }
  };
  useEffect(() => onForwardedPointer((p) => forwarded.current(p)), []);

  // A stray touch (see the bridge) becomes a touch of the page's own: pointer
  // events on what the page shows where it landed, kept on that element until
  // the finger lifts as a captured pointer would be, so the canvas and the
  // panels' title bars take it as any other touch.
  const strays = useRef(new Map<string, { id: number; target: Element; at: [number, number] }>());
  const strayTouch = (p: ForwardedPointer) => {
    let s = strays.current.get(p.key);
    if (p.phase === 'down') {
      if (s || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
      s = { id: nextStrayId++, target: document.elementFromPoint(p.x, p.y) ?? root.current!, at: [p.x, p.y] };
      strays.current.set(p.key, s);
    }
    if (!s) return;
    if (Number.isFinite(p.x) && Number.isFinite(p.y)) s.at = [p.x, p.y];
    if (p.phase === 'up') strays.current.delete(p.key);
    const target = s.target.isConnected ? s.target : root.current!;
    const init = {
      cancelable: true, composed: true, pointerId: s.id, pointerType: 'touch', isPrimary: p.primary === true,
      clientX: s.at[0], clientY: s.at[1], button: p.phase === 'move' ? -1 : 0, buttons: p.phase === 'up' ? 0 : 1,
    };
    // The frame says where the touch is, but only a finger that truly lifted
    // leaves anything behind: the browser then gives this page (the frame's
    // parent) a user activation, which no frame can make up. Otherwise what
    // the touch began comes to nothing.
    if (p.phase === 'up' && !userActive()) {
      target.dispatchEvent(new PointerEvent('pointercancel', init));
      fingerUp(s.id);
      gesture.current = null;
      setDraft(null);
      return;
    }
    target.dispatchEvent(new PointerEvent('pointer' + p.phase, { ...init, bubbles: true }));
  };
  // The canvas holds the pointers it is given; a stray touch is held by its frame.
  const capture = (id: number) => {
    try {
      root.current!.setPointerCapture(id);
    } catch {
      /* a stray touch, which no element can capture */
    }
  };

  const onPointerDown = (e: React.PointerEvent) => {
    const target = e.target as HTMLElement;
    if (target.closest('.kv-text-editor') || editing) return;
    if (touchDown(e)) {
      e.preventDefault();
      return;
    }
    const { tool } = getTools();
    const c = getCamera();
    // Panning wins over whatever lies under the pointer, panels included.
    if (e.button === 1 || tool === 'hand' || space.current) {
      // No autoscroll or paste on the middle button. The left press keeps its
      // default, which takes the focus off a toolbar button that would otherwise
      // take the release of a held Space as a press.
      if (e.button === 1) e.preventDefault();
      capture(e.pointerId);
      gesture.current = { kind: 'pan', sx: e.clientX, sy: e.clientY, cx: c.x, cy: c.y };
      return;
    }
    if (target.closest('.kv-panel')) return;
    capture(e.pointerId);
    const [wx, wy] = toCanvas(e.clientX, e.clientY);
    if (e.button !== 0) return;
    if (tool === 'select') {
      const handle = target.getAttribute('data-handle');
      const hid = target.getAttribute('data-for');
      if (handle && hid && store.shapes.has(hid)) {
        gesture.current = { kind: handle === 'rotate' ? 'rotate' : 'resize', id: hid, before: clone(store.shapes.get(hid)!), sx: wx, sy: wy };
        startLive([hid]);
        return;
      }
      const id = target.closest('[data-shape-id]')?.getAttribute('data-shape-id');
      if (id && store.shapes.has(id)) {
        const next = e.shiftKey ? new Set([...sel, id]) : sel.has(id) ? sel : new Set([id]);
        setSel(next);
        const before = new Map<string, ShapeRecord>();
        for (const s of next) {
          const r = store.shapes.get(s);
          if (r) before.set(s, clone(r));
        }
        gesture.current = { kind: 'move', sx: wx, sy: wy, before, moved: false };
        startLive(before.keys());
        return;
      }
      setSel(new Set());
      gesture.current = { kind: 'pan', sx: e.clientX, sy: e.clientY, cx: c.x, cy: c.y };
      return;
    }
    if (tool === 'text') {
      // The editor opens on release: opened now, the press would take its focus away.
      // Pressed on a text, it edits that text.
      const hit = textAt(e.clientX, e.clientY);
      gesture.current = hit ? { kind: 'text', x: hit.x, y: hit.y, id: hit.id } : { kind: 'text', x: wx, y: wy };
      return;
    }
    const base = { id: newId(tool), type: tool, x: wx, y: wy, rotation: 0, opacity: 1 };
    const style = { color: tools.color, size: tools.size };
    if (tool === 'draw') setDraft({ ...base, props: { ...style, points: [[0, 0]] } });
    else if (tool === 'line' || tool === 'arrow') {
      const bindStart = targetAt(e.clientX, e.clientY);
      setDraft({ ...base, props: { ...style, points: [[0, 0], [0, 0]], ...(bindStart ? { bindStart } : {}) } });
      gesture.current = { kind: 'create', x0: wx, y0: wy, bindStart };
      return;
    } else setDraft({ ...base, props: { ...style, w: 0, h: 0 } });
    gesture.current = { kind: 'create', x0: wx, y0: wy };
  };

  const onPointerMove = (e: React.PointerEvent) => {
    if (getApp().cursors) sendCursor(e.clientX, e.clientY);
    // A drag that began in a frame may go on over the canvas: the frame's
    // hold on the pointer ends where the frame ends.
    const fp = framePan.current;
    if (fp && e.pointerType === 'mouse') {
      if (e.buttons & 4) setCamera({ ...getCamera(), x: fp.cx + e.clientX - fp.sx, y: fp.cy + e.clientY - fp.sy });
      else framePan.current = null;
      return;
    }
    if (touchMove(e)) return;
    const g = gesture.current;
    if (!g && !draft) return;
    const [wx, wy] = toCanvas(e.clientX, e.clientY);
    if (g?.kind === 'pan') {
      setCamera({ ...getCamera(), x: g.cx + e.clientX - g.sx, y: g.cy + e.clientY - g.sy });
    } else if (g?.kind === 'move') {
      const dx = wx - g.sx, dy = wy - g.sy;
      if (Math.abs(dx) + Math.abs(dy) > 0) g.moved = true;
      for (const r of g.before.values()) store.setShape({ ...r, x: r.x + dx, y: r.y + dy });
      store.changed();
      sendLive(g.before.keys());
    } else if (g?.kind === 'resize') {
      store.setShape(resized(g.before, wx - g.sx, wy - g.sy));
      store.changed();
      sendLive([g.id]);
    } else if (g?.kind === 'rotate') {
      const b = shapeBox(g.before);
      const ang = Math.atan2(wy - (b.y + b.h / 2), wx - (b.x + b.w / 2)) + Math.PI / 2;
      const snap = e.shiftKey ? Math.round(ang / (Math.PI / 12)) * (Math.PI / 12) : ang;
      store.setShape({ ...g.before, rotation: snap });
      store.changed();
      sendLive([g.id]);
    } else if (draft) {
      if (draft.type === 'draw') {
        const pts = pointsOf(draft);
        setDraft({ ...draft, props: { ...draft.props, points: [...pts, [wx - draft.x, wy - draft.y]] } });
      } else if (g?.kind === 'create') {
        if (draft.type === 'line' || draft.type === 'arrow') {
          setDraft({ ...draft, props: { ...draft.props, points: [[0, 0], [wx - g.x0, wy - g.y0]] } });
        } else {
          let w = wx - g.x0, h = wy - g.y0;
          if (e.shiftKey) w = h = Math.max(Math.abs(w), Math.abs(h)) * Math.sign(w || 1);
          setDraft({ ...draft, x: Math.min(g.x0, g.x0 + w), y: Math.min(g.y0, g.y0 + h), props: { ...draft.props, w: Math.abs(w), h: Math.abs(h) } });
        }
      }
    }
  };

  const onPointerUp = (e: React.PointerEvent) => {
    const fp = framePan.current;
    if (fp && e.pointerType === 'mouse' && e.button === 1) {
      setCamera({ ...getCamera(), x: fp.cx + e.clientX - fp.sx, y: fp.cy + e.clientY - fp.sy });
      framePan.current = null;
      return;
    }
    if (touchUp(e)) return;
    const g = gesture.current;
    gesture.current = null;
    if (g?.kind === 'text') {
      const r = g.id ? store.shapes.get(g.id) : undefined;
      setEditing(r ? editorFor(r) : { x: g.x, y: g.y, text: '', size: 20 });
    } else if (g?.kind === 'move' && g.moved) {
      const d = emptyDiff();
      for (const [id, before] of g.before) d.updated[id] = [wireOf(before), store.wire(id) ?? null];
      commit(d);
    } else if ((g?.kind === 'resize' || g?.kind === 'rotate') && store.shapes.has(g.id)) {
      const d = emptyDiff();
      d.updated[g.id] = [wireOf(g.before), store.wire(g.id) ?? null];
      commit(d);
    } else if (draft) {
      let r = draft;
      if (r.type === 'line' || r.type === 'arrow') {
        const bindEnd = targetAt(e.clientX, e.clientY, r.props.bindStart);
        if (bindEnd && bindEnd !== r.props.bindStart) r = { ...r, props: { ...r.props, bindEnd } };
      }
      setDraft(null);
      const b = shapeBox(r);
      const tiny = r.type === 'draw' ? pointsOf(r).length < 2 : (r.type === 'line' || r.type === 'arrow') ? Math.hypot(b.w, b.h) < 4 && !r.props.bindEnd : b.w < 3 && b.h < 3;
      if (!tiny) {
        const d = emptyDiff();
        d.added[r.id] = wireOf(r);
        commit(d);
        if (getTools().tool !== 'draw') setTools({ tool: 'select' });
        setSel(new Set([r.id]));
      }
    }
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
    if (!ed) return;
    const d = emptyDiff();
    if (ed.id) {
      const r = store.shapes.get(ed.id);
      if (!r) return;
      if (!text.trim()) d.removed[ed.id] = wireOf(r);
      else if (text !== ed.text) d.updated[ed.id] = [wireOf(r), wireOf({ ...r, props: { ...r.props, text } })];
    } else if (text.trim()) {
      const id = newId('text');
      d.added[id] = { id, type: 'text', x: ed.x, y: ed.y, rotation: 0, opacity: 1, props: { text, color: tools.color, size: ed.size } };
      setTools({ tool: 'select' });
    }
    commit(d);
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

function resized(r: ShapeRecord, dx: number, dy: number): ShapeRecord {
  if (r.type === 'draw' || isLinear(r)) {
    const b = shapeBox(r);
    const sx = b.w ? Math.max(0.05, (b.w + dx) / b.w) : 1, sy = b.h ? Math.max(0.05, (b.h + dy) / b.h) : 1;
    const ox = b.x - r.x, oy = b.y - r.y;
    return { ...r, props: { ...r.props, points: pointsOf(r).map(([x, y]) => [ox + (x - ox) * sx, oy + (y - oy) * sy]) } };
  }
  if (r.type === 'text') {
    const b = shapeBox(r);
    const k = Math.max(0.2, (b.h + dy) / (b.h || 1));
    return { ...r, props: { ...r.props, size: Math.max(6, Math.round((typeof r.props.size === 'number' ? r.props.size : 20) * k)) } };
  }
  const b = shapeBox(r);
  return { ...r, props: { ...r.props, w: Math.max(4, b.w + dx), h: Math.max(4, b.h + dy) } };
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

function TextEditor({ editing, color, onDone }: { editing: Editing; color: string; onDone(t: string): void }) {
  const cam = useCamera();
  const [text, setText] = useState(editing.text);
  const done = useRef(false);
  const finish = () => {
    if (done.current) return;
    done.current = true;
    onDone(text);
  };
  // As large as the text, which does not wrap, with the caret after it.
  const lines = text.split('\n');
  return (
    <textarea className="kv-text-editor" autoFocus value={text} placeholder="Text" wrap="off"
      rows={lines.length} cols={Math.max(8, ...lines.map((l) => l.length + 2))}
      style={{ left: editing.x * cam.z + cam.x, top: editing.y * cam.z + cam.y, fontSize: editing.size * cam.z, color }}
      onFocus={(e) => e.currentTarget.setSelectionRange(e.currentTarget.value.length, e.currentTarget.value.length)}
      onChange={(e) => setText(e.target.value)} onBlur={finish}
      onKeyDown={(e) => {
        if (e.key === 'Escape' || (e.key === 'Enter' && !e.shiftKey)) {
          e.preventDefault();
          finish();
        }
      }} />
  );
}

// The select tool: a press on a shape selects it (with Shift, adds it) and
// drags the selection; the handles of a selected shape resize and turn it; a
// press on the empty canvas clears the selection and pans.
import { store } from '../store';
import { clone, isLinear, pointsOf, shapeBox, wireOf, type ShapeRecord } from '../records';
import { commit } from '../history';
import { sendLive, startLive } from '../live';
import { emptyDiff } from '../../protocol';
import { panGesture } from './pan';
import type { Gesture, PointerContext, ToolHandler } from './types';

export const select: ToolHandler = {
  down(c) {
    const target = c.e.target as HTMLElement;
    const handle = target.getAttribute('data-handle');
    const hid = target.getAttribute('data-for');
    if (handle && hid && store.shapes.has(hid)) return handle === 'rotate' ? rotateGesture(hid) : resizeGesture(c, hid);
    const id = target.closest('[data-shape-id]')?.getAttribute('data-shape-id');
    if (id && store.shapes.has(id)) {
      const next = c.e.shiftKey ? new Set([...c.sel, id]) : c.sel.has(id) ? c.sel : new Set([id]);
      c.setSel(next);
      return moveGesture(c, next);
    }
    c.setSel(new Set());
    return panGesture(c.e);
  },
};

function moveGesture(c: PointerContext, ids: Set<string>): Gesture {
  const sx = c.x, sy = c.y;
  const before = new Map<string, ShapeRecord>();
  for (const s of ids) {
    const r = store.shapes.get(s);
    if (r) before.set(s, clone(r));
  }
  let moved = false;
  startLive(before.keys());
  return {
    move({ x, y }) {
      const dx = x - sx, dy = y - sy;
      if (Math.abs(dx) + Math.abs(dy) > 0) moved = true;
      for (const r of before.values()) store.setShape({ ...r, x: r.x + dx, y: r.y + dy });
      store.changed();
      sendLive(before.keys());
    },
    up() {
      if (!moved) return;
      const d = emptyDiff();
      for (const [id, r] of before) d.updated[id] = [wireOf(r), store.wire(id) ?? null];
      commit(d);
    },
  };
}

/** A gesture that changes one shape, committed as one [before, after] when it ends. */
function shapeGesture(id: string, change: (before: ShapeRecord, c: PointerContext) => ShapeRecord): Gesture {
  const before = clone(store.shapes.get(id)!);
  startLive([id]);
  return {
    move(m) {
      store.setShape(change(before, m));
      store.changed();
      sendLive([id]);
    },
    up() {
      if (!store.shapes.has(id)) return;
      const d = emptyDiff();
      d.updated[id] = [wireOf(before), store.wire(id) ?? null];
      commit(d);
    },
  };
}

function resizeGesture(c: PointerContext, id: string): Gesture {
  const sx = c.x, sy = c.y;
  return shapeGesture(id, (r, m) => resized(r, m.x - sx, m.y - sy));
}

// Turns about the box's centre; with Shift, in steps of 15°.
function rotateGesture(id: string): Gesture {
  return shapeGesture(id, (r, m) => {
    const b = shapeBox(r);
    const ang = Math.atan2(m.y - (b.y + b.h / 2), m.x - (b.x + b.w / 2)) + Math.PI / 2;
    const snap = m.e.shiftKey ? Math.round(ang / (Math.PI / 12)) * (Math.PI / 12) : ang;
    return { ...r, rotation: snap };
  });
}

/** A shape dragged by its resize handle by (dx, dy): strokes and lines scale, texts change size, boxes stretch. */
export function resized(r: ShapeRecord, dx: number, dy: number): ShapeRecord {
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

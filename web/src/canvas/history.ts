// One's own canvas changes: sent as "draw" diffs, undone and redone as
// inverse diffs.
import { outlineOf, store } from './store';
import { clone, endsOf, pointsOf } from './records';
import { send } from '../net';
import { diffChanges } from '../wire';
import { diffIsEmpty, emptyDiff, isObject, type Diff, type Json, type JsonObject } from '../protocol';

const undoStack: Diff[] = [];
const redoStack: Diff[] = [];
const LIMIT = 200;

export function invert(d: Diff): Diff {
  const out = emptyDiff();
  for (const [id, v] of Object.entries(d.added)) out.removed[id] = v;
  for (const [id, v] of Object.entries(d.removed)) out.added[id] = v;
  for (const [id, v] of Object.entries(d.updated))
    out.updated[id] = Array.isArray(v) && v.length === 2 ? [v[1], v[0]] : v;
  return out;
}

/**
 * Lines and arrows bound to a shape that d removes let go of it in the same
 * diff: the binding is cleared and the end stays where it is drawn now, so
 * every page keeps the arrow where it was, and undoing d binds it again.
 */
export function releaseArrows(d: Diff): Diff {
  const gone = new Set(Object.keys(d.removed));
  if (!gone.size) return d;
  for (const r of store.shapes.values()) {
    if ((r.type !== 'line' && r.type !== 'arrow') || gone.has(r.id) || r.id in d.updated || r.id in d.added) continue;
    const freeStart = typeof r.props.bindStart === 'string' && gone.has(r.props.bindStart);
    const freeEnd = typeof r.props.bindEnd === 'string' && gone.has(r.props.bindEnd);
    if (!freeStart && !freeEnd) continue;
    const before = store.wire(r.id)!;
    const after = clone(before);
    const props: JsonObject = isObject(after.props) ? after.props : {};
    const [a, b] = endsOf(r, outlineOf);
    const pts: Json[] = pointsOf(r).map((p) => [p[0], p[1]]);
    if (pts.length < 2) pts.splice(0, pts.length, [0, 0], [0, 0]);
    pts[0] = [a[0] - r.x, a[1] - r.y];
    pts[pts.length - 1] = [b[0] - r.x, b[1] - r.y];
    props.points = pts;
    // An arrow a program sent names its ends in "start" and "end" too.
    if (freeStart) {
      delete props.bindStart;
      if (after.start === r.props.bindStart) delete after.start;
    }
    if (freeEnd) {
      delete props.bindEnd;
      if (after.end === r.props.bindEnd) delete after.end;
    }
    after.props = props;
    d.updated[r.id] = [before, after];
  }
  return d;
}

function apply(d: Diff) {
  store.applyDiff(diffChanges(d));
  send({ type: 'draw', diff: d });
}

/** Applies a change locally, sends it and makes it undoable. */
export function commit(d: Diff) {
  if (diffIsEmpty(d)) return;
  releaseArrows(d);
  apply(d);
  undoStack.push(d);
  if (undoStack.length > LIMIT) undoStack.shift();
  redoStack.length = 0;
}

// What undo or redo applies may remove shapes that arrows drawn since are
// bound to; the step kept for the way back includes their release.
export function undo() {
  const d = undoStack.pop();
  if (!d) return;
  const back = releaseArrows(invert(d));
  apply(back);
  redoStack.push(invert(back));
}

export function redo() {
  const d = redoStack.pop();
  if (!d) return;
  releaseArrows(d);
  apply(d);
  undoStack.push(d);
}

export function addDiff(records: Record<string, Json>): Diff {
  return { ...emptyDiff(), added: records };
}

let serial = 0;
export function newId(kind: string) {
  return `${kind}-${Date.now().toString(36)}-${(++serial).toString(36)}${Math.random().toString(36).slice(2, 6)}`;
}

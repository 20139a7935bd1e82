// One's own canvas changes: sent as "draw" diffs, undone and redone as
// inverse diffs.
import { store } from './store';
import { send } from '../net';
import { diffIsEmpty, emptyDiff, type Diff, type Json } from '../protocol';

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

function apply(d: Diff) {
  store.applyDiff(d);
  send({ type: 'draw', diff: d });
}

/** Applies a change locally, sends it and makes it undoable. */
export function commit(d: Diff) {
  if (diffIsEmpty(d)) return;
  apply(d);
  undoStack.push(d);
  if (undoStack.length > LIMIT) undoStack.shift();
  redoStack.length = 0;
}

export function undo() {
  const d = undoStack.pop();
  if (!d) return;
  apply(invert(d));
  redoStack.push(d);
}

export function redo() {
  const d = redoStack.pop();
  if (!d) return;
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

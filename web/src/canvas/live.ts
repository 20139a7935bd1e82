// What others see of one's gestures as they happen: a dragged shape's moves
// and, with cursors on, where one's pointer is.
import { store } from './store';
import { toCanvas } from './camera';
import { send } from '../net';
import { emptyDiff, type Json } from '../protocol';

// While a shape is dragged, others see it move: throttled diffs that are not
// undo steps; the gesture's end commits one [before, after] for the whole move.
const LIVE_MS = 50;
let liveAt = 0;
const livePrev = new Map<string, Json>();

export function startLive(ids: Iterable<string>) {
  livePrev.clear();
  for (const id of ids) {
    const w = store.wire(id);
    if (w !== undefined) livePrev.set(id, w);
  }
}

export function sendLive(ids: Iterable<string>, force = false) {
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
export function sendCursor(sx: number, sy: number) {
  const now = performance.now();
  if (now - cursorAt < 100) return;
  cursorAt = now;
  const [x, y] = toCanvas(sx, sy);
  send({ type: 'cursor', x: Math.round(x), y: Math.round(y) });
}

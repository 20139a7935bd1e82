// A canvas merged through the dialog arrives at its own coordinates, which are
// most likely those of ours: once its content is in, it is moved beside ours
// with a merge offset, as if the person had typed one.
import { getApp } from '../session';
import { send } from '../net';
import { store } from '../canvas/store';
import { shapeBox, type Box } from '../canvas/records';
import type { MergeSource } from '../protocol';

const GAP = 120; // canvas units between our content and the newcomer's
const QUIET_MS = 400; // the newcomer's content counts as in after this long without news
const LONGEST_MS = 4000; // ... or after this long in any case
const FORGET_MS = 5 * 60_000; // a merge that never came through stops being waited for

interface Wanted {
  known: Set<string>; // source ids that were there when the merge was asked for
  until: number;
}

const wanted = new Map<string, Wanted>(); // peer key -> the merge asked for
const placing = new Set<string>(); // source ids being placed

/**
 * The key the daemon gives a merged canvas (its label in the source list):
 * host and port, taken from an address as a person types it.
 */
export function peerKey(address: string): string | null {
  const text = address.trim();
  if (!text) return null;
  const sep = text.indexOf('://');
  if (sep >= 0) {
    if (!['ws', 'wss', 'http', 'https'].includes(text.slice(0, sep))) return null;
    const rest = text.slice(sep + 3).replace(/\/+$/, '');
    const slash = rest.indexOf('/');
    return slash < 0 ? rest : rest.slice(0, slash);
  }
  if (text.startsWith(':')) return 'localhost' + text;
  return text.includes(':') ? text : 'localhost:' + text;
}

/** Notes that this person asked to merge the canvas at address. */
export function expectMerge(address: string) {
  const key = peerKey(address);
  if (!key) return;
  wanted.set(key, { known: new Set(getApp().sources.map((s) => s.sid)), until: Date.now() + FORGET_MS });
}

/** Called with every source list: a canvas this person merged has turned up. */
export function placeNewSources(sources: MergeSource[]) {
  const now = Date.now();
  for (const [key, w] of wanted) {
    if (w.until < now) {
      wanted.delete(key);
      continue;
    }
    const s = sources.find((x) => x.label === key && !w.known.has(x.sid));
    if (!s) continue;
    wanted.delete(key);
    // Someone already moved it: theirs stands.
    if ((s.offset?.[0] ?? 0) !== 0 || (s.offset?.[1] ?? 0) !== 0) continue;
    settleThenPlace(s.sid);
  }
}

const ownedBy = (id: string, sid: string) => id.startsWith(sid + ':');

// Waits until the newcomer's panels and shapes stop arriving, then places it.
function settleThenPlace(sid: string) {
  if (placing.has(sid)) return;
  placing.add(sid);
  const start = Date.now();
  let count = -1;
  let quietSince = start;
  const tick = () => {
    let n = 0;
    for (const id of store.panels.keys()) if (ownedBy(id, sid)) n++;
    for (const id of store.shapes.keys()) if (ownedBy(id, sid)) n++;
    const now = Date.now();
    if (n !== count) {
      count = n;
      quietSince = now;
    }
    if ((n > 0 && now - quietSince >= QUIET_MS) || now - start >= LONGEST_MS) {
      placing.delete(sid);
      place(sid);
    } else setTimeout(tick, 100);
  };
  tick();
}

function grow(b: Box | null, x: Box): Box {
  if (!b) return { ...x };
  const x0 = Math.min(b.x, x.x), y0 = Math.min(b.y, x.y);
  return { x: x0, y: y0, w: Math.max(b.x + b.w, x.x + x.w) - x0, h: Math.max(b.y + b.h, x.y + x.h) - y0 };
}

/** The bounds of everything on the canvas, split into the source's and the rest. */
export function contentBounds(sid: string) {
  let theirs: Box | null = null;
  let ours: Box | null = null;
  for (const p of store.panels.values()) {
    const b = { x: p.x, y: p.y, w: p.w, h: p.h };
    if (ownedBy(p.id, sid)) theirs = grow(theirs, b);
    else ours = grow(ours, b);
  }
  for (const s of store.shapes.values()) {
    const b = shapeBox(s);
    if (![b.x, b.y, b.w, b.h].every(Number.isFinite)) continue;
    if (ownedBy(s.id, sid)) theirs = grow(theirs, b);
    else ours = grow(ours, b);
  }
  return { theirs, ours };
}

function place(sid: string) {
  const s = getApp().sources.find((x) => x.sid === sid);
  if (!s || (s.offset?.[0] ?? 0) !== 0 || (s.offset?.[1] ?? 0) !== 0) return;
  const { theirs, ours } = contentBounds(sid);
  if (!ours) return; // nothing of ours to keep clear of
  // Their left edge a gap to the right of ours, tops aligned; a newcomer
  // with nothing yet is taken to start at its origin.
  const from = theirs ?? { x: 0, y: 0, w: 0, h: 0 };
  const x = Math.round(ours.x + ours.w + GAP - from.x);
  const y = Math.round(ours.y - from.y);
  send({ type: 'merge_offset', sid, x, y });
}

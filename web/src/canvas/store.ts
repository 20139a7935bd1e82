// Everything the canvas shows: shapes, arrows and panels, kept by id, with
// their stacking order. Views subscribe and re-render once per frame.
import { isObject, type Diff, type Json, type JsonObject } from '../protocol';
import { clone, endsOf, outlineBounds, shapeOutline, wireOf, type Box, type Outline, type ShapeRecord } from './records';
import { createStore } from '../store/external';

export interface PanelRecord {
  id: string;
  owner: string;
  name: string | null; // what the source calls the panel, for its title bar
  component: 'React' | 'Custom' | string;
  props: JsonObject; // register props, "data" decoded into `data`
  data: JsonObject;
  x: number;
  y: number;
  w: number;
  h: number;
  rotation: number;
  opacity: number;
  operable: boolean;
  plot: JsonObject | null;
  frameColor: string | null; // the register message's own frame colour
  rev: number; // bumps when anything the panel renders changes
}

/** A panel as a "register" message gives it; the page keeps its figure and counts its revisions. */
export type PanelRegistration = Omit<PanelRecord, 'plot' | 'rev'>;

/** What an "update" changes; of a shape, only where it lies and how opaque it is. */
export interface PanelUpdate {
  x?: number;
  y?: number;
  w?: number;
  h?: number;
  rotation?: number;
  opacity?: number;
  operable?: boolean;
  data_patch?: JsonObject;
  /** The owner's post; present, even as null, when there is one. */
  post?: Json;
  plot?: JsonObject;
  plot_extend?: JsonObject;
}

/** A diff as the store applies it: records put in this order, then ids removed. */
export interface ShapeChanges {
  put: ShapeRecord[];
  removed: string[];
}

export type PushListener = (value: Json, kind: string) => void;
export type FrameListener = (payload: Uint8Array, kind: number) => void;
export type SnapshotFn = () => string | Promise<string | null> | null | undefined;

export class CanvasStore {
  shapes = new Map<string, ShapeRecord>();
  panels = new Map<string, PanelRecord>();
  z = new Map<string, number>();
  version = 0;
  /** The version views follow: it catches up with `version` once per frame. */
  readonly shown = createStore(0);
  private zTop = 0;
  private zBottom = 0;
  private scheduled = false;

  pushListeners = new Map<string, Set<PushListener>>();
  frameListeners = new Map<string, Set<FrameListener>>();
  lastFrame = new Map<string, { payload: Uint8Array; kind: number }>();
  snapshots = new Map<string, SnapshotFn>();

  /** Marks a change; views hear of it once, on the next animation frame. */
  changed() {
    this.version++;
    if (this.scheduled) return;
    this.scheduled = true;
    const run = () => {
      this.scheduled = false;
      this.shown.set(this.version);
    };
    if (typeof requestAnimationFrame === 'function' && document.visibilityState === 'visible') requestAnimationFrame(run);
    else setTimeout(run, 0);
  }

  private place(id: string) {
    if (!this.z.has(id)) this.z.set(id, ++this.zTop);
  }

  // --- shapes -------------------------------------------------------------

  setShape(r: ShapeRecord) {
    this.shapes.set(r.id, r);
    this.place(r.id);
  }

  removeId(id: string) {
    this.shapes.delete(id);
    this.panels.delete(id);
    this.z.delete(id);
  }

  applyDiff(d: ShapeChanges) {
    for (const r of d.put) this.setShape(r);
    for (const id of d.removed) this.removeId(id);
    this.changed();
  }

  /** The record as it would travel in a diff. */
  wire(id: string): JsonObject | undefined {
    const r = this.shapes.get(id);
    return r ? wireOf(r) : undefined;
  }

  /** A shape from a message of its own: set, and the views told. */
  putShape(r: ShapeRecord) {
    this.setShape(r);
    this.changed();
  }

  order(id: string, op: string) {
    const cur = this.z.get(id);
    if (cur === undefined) return;
    const sorted = [...this.z.entries()].sort((a, b) => a[1] - b[1]);
    const i = sorted.findIndex(([k]) => k === id);
    if (op === 'front') this.z.set(id, ++this.zTop);
    else if (op === 'back') this.z.set(id, --this.zBottom);
    else if (op === 'forward' && i < sorted.length - 1) {
      const other = sorted[i + 1];
      this.z.set(id, other[1]);
      this.z.set(other[0], cur);
    } else if (op === 'backward' && i > 0) {
      const other = sorted[i - 1];
      this.z.set(id, other[1]);
      this.z.set(other[0], cur);
    }
    this.changed();
  }

  // --- panels -------------------------------------------------------------

  register(r: PanelRegistration) {
    const old = this.panels.get(r.id);
    this.panels.set(r.id, { ...r, plot: old?.plot ?? null, rev: (old?.rev ?? 0) + 1 });
    this.place(r.id);
    this.changed();
  }

  update(id: string, payload: PanelUpdate) {
    const p = this.panels.get(id);
    if (!p) {
      const s = this.shapes.get(id);
      if (s) {
        const next = { ...s };
        for (const k of ['x', 'y', 'rotation', 'opacity'] as const) {
          const v = payload[k];
          if (v !== undefined) next[k] = v;
        }
        this.putShape(next);
      }
      return;
    }
    const next: PanelRecord = { ...p, rev: p.rev + 1 };
    for (const k of ['x', 'y', 'w', 'h', 'rotation', 'opacity'] as const) {
      const v = payload[k];
      if (v !== undefined) next[k] = v;
    }
    if (payload.operable !== undefined) next.operable = payload.operable;
    if (payload.data_patch) next.data = { ...next.data, ...payload.data_patch };
    const pushes: [Json, string][] = [];
    if ('post' in payload) {
      // The owner's "post" lands in the first of value, text or src the data has.
      const key = ['value', 'text', 'src'].find((k) => k in next.data);
      const post = payload.post ?? null;
      if (key) next.data = { ...next.data, [key]: post };
      pushes.push([post, 'post']);
    }
    if (payload.plot) {
      next.plot = clone(payload.plot);
      pushes.push([payload.plot, 'plot']);
    } else if (payload.plot_extend) {
      next.plot = extendPlot(next.plot, payload.plot_extend);
      pushes.push([payload.plot_extend, 'plot_extend']);
    }
    if (payload.data_patch) pushes.push([payload.data_patch, 'data']);
    this.panels.set(id, next);
    this.changed();
    const ls = this.pushListeners.get(id);
    if (ls) for (const [v, k] of pushes) for (const l of ls) safe(() => l(v, k));
  }

  frame(id: string, kind: number, payload: Uint8Array) {
    this.lastFrame.set(id, { payload, kind });
    const ls = this.frameListeners.get(id);
    if (ls) for (const l of ls) safe(() => l(payload, kind));
  }

  listen<T>(map: Map<string, Set<T>>, id: string, fn: T) {
    let s = map.get(id);
    if (!s) map.set(id, (s = new Set()));
    s.add(fn);
    return () => {
      s!.delete(fn);
    };
  }

  /** Ids in stacking order, bottom first. */
  sorted(ids: Iterable<string>) {
    return [...ids].sort((a, b) => (this.z.get(a) ?? 0) - (this.z.get(b) ?? 0));
  }

  clearAll() {
    this.shapes.clear();
    this.panels.clear();
    this.z.clear();
    this.changed();
  }
}

function safe(f: () => void) {
  try {
    f();
  } catch (e) {
    console.error(e);
  }
}

/** Appends a plot extension to a figure the way the daemon does for newcomers. */
export function extendPlot(fig: JsonObject | null, ext: JsonObject): JsonObject | null {
  if (!fig || !Array.isArray(fig.data)) return fig;
  const { indices, x, y } = ext;
  if (!Array.isArray(indices) || !Array.isArray(x) || !Array.isArray(y)) return fig;
  const max = Number.isInteger(ext.max) && (ext.max as number) >= 0 ? (ext.max as number) : undefined;
  const out = clone(fig);
  const traces = out.data as Json[];
  indices.forEach((i, j) => {
    if (!Number.isInteger(i) || (i as number) < 0 || (i as number) >= traces.length) return;
    const t = traces[i as number];
    if (!isObject(t)) return;
    for (const [key, src] of [['x', x], ['y', y]] as const) {
      const add = Array.isArray(src[j]) ? (src[j] as Json[]) : [];
      if (t[key] === undefined) t[key] = [];
      const arr = t[key];
      if (!Array.isArray(arr)) continue;
      arr.push(...add);
      if (max !== undefined && arr.length > max) arr.splice(0, arr.length - max);
    }
  });
  return out;
}

export const store = new CanvasStore();

/** The outline an arrow bound to id attaches to; panels turn about their top-left corner. */
export function outlineOf(id: string): Outline | null {
  const s = store.shapes.get(id);
  if (s) return shapeOutline(s);
  const p = store.panels.get(id);
  return p ? { x: p.x, y: p.y, w: p.w, h: p.h, rotation: p.rotation, px: p.x, py: p.y } : null;
}

/** The box around everything on the canvas, turned shapes and panels included; null when it is empty. */
export function contentBounds(): Box | null {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  const add = (b: Box) => {
    if (![b.x, b.y, b.w, b.h].every(Number.isFinite)) return;
    x0 = Math.min(x0, b.x); y0 = Math.min(y0, b.y); x1 = Math.max(x1, b.x + b.w); y1 = Math.max(y1, b.y + b.h);
  };
  for (const s of store.shapes.values()) {
    if (s.type === 'line' || s.type === 'arrow') {
      const [a, e] = endsOf(s, outlineOf);
      add({ x: Math.min(a[0], e[0]), y: Math.min(a[1], e[1]), w: Math.abs(e[0] - a[0]), h: Math.abs(e[1] - a[1]) });
    } else add(outlineBounds(shapeOutline(s)));
  }
  for (const id of store.panels.keys()) add(outlineBounds(outlineOf(id)!));
  return x1 >= x0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}
export type { Diff };

// Canvas records: what a shape looks like on the wire and on screen.
import { num, type Json, type JsonObject } from '../protocol';

export type ShapeKind = 'rect' | 'ellipse' | 'draw' | 'text' | 'line' | 'arrow' | 'image';

export interface ShapeProps {
  w?: number;
  h?: number;
  color?: string;
  fill?: string;
  size?: number;
  text?: string;
  src?: string;
  points?: [number, number][];
  bindStart?: string;
  bindEnd?: string;
  label?: string;
  [k: string]: Json | undefined;
}

/** A shape as the page keeps it; wire/parseShape makes one from the wire, wireOf gives it back. */
export interface ShapeRecord {
  id: string;
  type: ShapeKind | string;
  x: number;
  y: number;
  rotation: number;
  opacity: number;
  props: ShapeProps;
  /** Whatever else the record carried, kept so that it travels on unchanged. */
  [k: string]: Json | ShapeProps | undefined;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function pointsOf(r: ShapeRecord): [number, number][] {
  const p = r.props.points;
  if (!Array.isArray(p)) return [];
  return p.filter((q) => Array.isArray(q) && typeof q[0] === 'number' && typeof q[1] === 'number') as [number, number][];
}

/** Lines and arrows: drawn above panels, their ends bound to what they point at. */
export const isLinear = (r: ShapeRecord) => r.type === 'line' || r.type === 'arrow';

/** Axis-aligned bounds in canvas units, rotation ignored. */
export function shapeBox(r: ShapeRecord): Box {
  if (r.type === 'draw' || r.type === 'line' || r.type === 'arrow') {
    const pts = pointsOf(r);
    if (!pts.length) return { x: r.x, y: r.y, w: 0, h: 0 };
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const [px, py] of pts) {
      x0 = Math.min(x0, px); y0 = Math.min(y0, py); x1 = Math.max(x1, px); y1 = Math.max(y1, py);
    }
    return { x: r.x + x0, y: r.y + y0, w: x1 - x0, h: y1 - y0 };
  }
  if (r.type === 'text') {
    const size = num(r.props.size, 20);
    const lines = String(r.props.text ?? '').split('\n');
    const w = num(r.props.w, Math.max(...lines.map((l) => l.length), 1) * size * 0.56);
    return { x: r.x, y: r.y, w, h: num(r.props.h, lines.length * size * 1.25) };
  }
  return { x: r.x, y: r.y, w: num(r.props.w, 100), h: num(r.props.h, 100) };
}

/**
 * What an arrow attaches to: a box turned by rotation (radians, clockwise on
 * screen) about a pivot, the box's centre unless given; an ellipse is the
 * ellipse inscribed in its box.
 */
export interface Outline extends Box {
  rotation: number;
  ellipse?: boolean;
  px?: number;
  py?: number;
}

type Pt = [number, number];

function turn(x: number, y: number, cx: number, cy: number, a: number): Pt {
  if (!a) return [x, y];
  const c = Math.cos(a), s = Math.sin(a), dx = x - cx, dy = y - cy;
  return [cx + dx * c - dy * s, cy + dx * s + dy * c];
}

/** The middle of the outline as it lies on the canvas. */
export function outlineCentre(o: Outline): Pt {
  const cx = o.x + o.w / 2, cy = o.y + o.h / 2;
  return o.px === undefined ? [cx, cy] : turn(cx, cy, o.px, o.py ?? o.y, o.rotation);
}

/** Where the segment from the outline's middle towards (tx, ty) crosses the outline; the target itself when it lies inside. */
export function outlinePoint(o: Outline, tx: number, ty: number): Pt {
  const [cx, cy] = outlineCentre(o);
  const [lx, ly] = turn(tx, ty, cx, cy, -o.rotation);
  const dx = lx - cx, dy = ly - cy;
  if (!dx && !dy) return [cx, cy];
  const hw = Math.abs(o.w) / 2, hh = Math.abs(o.h) / 2;
  const s = o.ellipse
    ? (hw && hh ? 1 / Math.hypot(dx / hw, dy / hh) : 0)
    : Math.min(dx ? hw / Math.abs(dx) : Infinity, dy ? hh / Math.abs(dy) : Infinity);
  const k = Math.min(s, 1);
  return turn(cx + dx * k, cy + dy * k, cx, cy, o.rotation);
}

/** The axis-aligned box around a turned outline. */
export function outlineBounds(o: Outline): Box {
  if (!o.rotation) return { x: Math.min(o.x, o.x + o.w), y: Math.min(o.y, o.y + o.h), w: Math.abs(o.w), h: Math.abs(o.h) };
  const [cx, cy] = o.px === undefined ? [o.x + o.w / 2, o.y + o.h / 2] : [o.px, o.py ?? o.y];
  const corners = [[o.x, o.y], [o.x + o.w, o.y], [o.x, o.y + o.h], [o.x + o.w, o.y + o.h]].map(([x, y]) => turn(x, y, cx, cy, o.rotation));
  const xs = corners.map((p) => p[0]), ys = corners.map((p) => p[1]);
  const x = Math.min(...xs), y = Math.min(...ys);
  return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
}

/** A shape's outline as arrows see it. */
export function shapeOutline(r: ShapeRecord): Outline {
  return { ...shapeBox(r), rotation: r.rotation, ellipse: r.type === 'ellipse' };
}

export type OutlineOf = (id: string) => Outline | null;

/**
 * The two end points of a line or arrow: its own points, or where the segment
 * between a bound end's target and the other end crosses the target's outline.
 */
export function endsOf(r: ShapeRecord, outlineOf: OutlineOf): [Pt, Pt] {
  const pts = pointsOf(r);
  let a: Pt = pts.length ? [r.x + pts[0][0], r.y + pts[0][1]] : [r.x, r.y];
  let b: Pt = pts.length > 1 ? [r.x + pts[pts.length - 1][0], r.y + pts[pts.length - 1][1]] : [r.x + 100, r.y];
  const so = typeof r.props.bindStart === 'string' ? outlineOf(r.props.bindStart) : null;
  const eo = typeof r.props.bindEnd === 'string' ? outlineOf(r.props.bindEnd) : null;
  const ta = so ? outlineCentre(so) : a, tb = eo ? outlineCentre(eo) : b;
  if (so) a = outlinePoint(so, tb[0], tb[1]);
  if (eo) b = outlinePoint(eo, ta[0], ta[1]);
  return [a, b];
}

/** The record as it travels in a diff. */
export const wireOf = (r: ShapeRecord): JsonObject => JSON.parse(JSON.stringify(r));

export const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

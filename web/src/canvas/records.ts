// Canvas records: what a shape looks like on the wire and on screen.
import { isObject, num, type Json, type JsonObject } from '../protocol';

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

export interface ShapeRecord {
  id: string;
  type: ShapeKind | string;
  x: number;
  y: number;
  rotation: number;
  opacity: number;
  props: ShapeProps;
  [k: string]: Json | ShapeProps | undefined;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Reads any record value into a ShapeRecord, or null when it is not one. */
export function toShape(id: string, v: Json): ShapeRecord | null {
  if (!isObject(v)) return null;
  const props: ShapeProps = isObject(v.props) ? ({ ...v.props } as ShapeProps) : {};
  const kind = typeof v.kind === 'string' ? v.kind : typeof v.shape === 'string' ? v.shape : typeof v.type === 'string' ? v.type : 'rect';
  // Shapes sent by programs may put their geometry and style at the top level.
  for (const k of ['w', 'h', 'color', 'fill', 'size', 'text', 'src', 'points', 'label'] as const) {
    if (props[k] === undefined && v[k] !== undefined) (props as JsonObject)[k] = v[k] as Json;
  }
  return {
    ...(v as JsonObject),
    id,
    type: kind,
    x: num(v.x, 0),
    y: num(v.y, 0),
    rotation: num(v.rotation, 0),
    opacity: num(v.opacity, 1),
    props,
  };
}

export function pointsOf(r: ShapeRecord): [number, number][] {
  const p = r.props.points;
  if (!Array.isArray(p)) return [];
  return p.filter((q) => Array.isArray(q) && typeof q[0] === 'number' && typeof q[1] === 'number') as [number, number][];
}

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

/** Where the segment from the centre of b towards (tx, ty) leaves the box. */
export function edgePoint(b: Box, tx: number, ty: number): [number, number] {
  const cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  const dx = tx - cx, dy = ty - cy;
  if (!dx && !dy) return [cx, cy];
  const sx = dx ? (b.w / 2) / Math.abs(dx) : Infinity;
  const sy = dy ? (b.h / 2) / Math.abs(dy) : Infinity;
  const s = Math.min(sx, sy, 1);
  return [cx + dx * s, cy + dy * s];
}

export const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

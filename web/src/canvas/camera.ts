// The view onto the canvas: screen = canvas * z + (x, y).
import { useSyncExternalStore } from 'react';

export interface Camera {
  x: number;
  y: number;
  z: number;
}

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 16;

let cam: Camera = { x: 0, y: 0, z: 1 };
const listeners = new Set<() => void>();

export const getCamera = () => cam;

export function setCamera(c: Camera) {
  const z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, c.z));
  if (!Number.isFinite(c.x) || !Number.isFinite(c.y) || !Number.isFinite(z)) return;
  cam = { x: c.x, y: c.y, z };
  for (const l of listeners) l();
}

export function subscribeCamera(fn: () => void) {
  listeners.add(fn);
  return () => {
    listeners.delete(fn);
  };
}

export const useCamera = () => useSyncExternalStore(subscribeCamera, getCamera);

export function toCanvas(sx: number, sy: number, c = cam): [number, number] {
  return [(sx - c.x) / c.z, (sy - c.y) / c.z];
}

/** Zooms by factor about a screen point, which stays put. */
export function zoomAt(sx: number, sy: number, factor: number) {
  const z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, cam.z * factor));
  const k = z / cam.z;
  setCamera({ x: sx - (sx - cam.x) * k, y: sy - (sy - cam.y) * k, z });
}

/** The visible part of the canvas, in canvas units. */
export function viewport() {
  const [x0, y0] = toCanvas(0, 0);
  const [x1, y1] = toCanvas(window.innerWidth, window.innerHeight);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0, zoom: cam.z };
}

/** Centres the view on a canvas point; accepts {x, y, zoom} as sources send it. */
export function applyView(v: unknown) {
  if (!v || typeof v !== 'object') return;
  const o = v as Record<string, unknown>;
  const z = typeof o.zoom === 'number' && o.zoom > 0 ? o.zoom : cam.z;
  const [cx, cy] = toCanvas(window.innerWidth / 2, window.innerHeight / 2);
  const x = typeof o.x === 'number' ? o.x : cx;
  const y = typeof o.y === 'number' ? o.y : cy;
  setCamera({ x: window.innerWidth / 2 - x * z, y: window.innerHeight / 2 - y * z, z });
}

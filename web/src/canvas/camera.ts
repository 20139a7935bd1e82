// The view onto the canvas: screen = canvas * z + (x, y).
import { contentBounds } from './store';
import type { Box } from './records';
import { createStore } from '../store/external';

export interface Camera {
  x: number;
  y: number;
  z: number;
}

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 16;

const camera = createStore<Camera>({ x: 0, y: 0, z: 1 });

export const getCamera = camera.get;

export function setCamera(c: Camera) {
  const z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, c.z));
  if (!Number.isFinite(c.x) || !Number.isFinite(c.y) || !Number.isFinite(z)) return;
  camera.set({ x: c.x, y: c.y, z });
}

export const subscribeCamera = camera.subscribe;

export const useCamera = () => camera.use();

export function toCanvas(sx: number, sy: number, c = camera.get()): [number, number] {
  return [(sx - c.x) / c.z, (sy - c.y) / c.z];
}

/** Zooms by factor about a screen point, which stays put. */
export function zoomAt(sx: number, sy: number, factor: number) {
  const cam = camera.get();
  const z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, cam.z * factor));
  const k = z / cam.z;
  setCamera({ x: sx - (sx - cam.x) * k, y: sy - (sy - cam.y) * k, z });
  zoomMoved();
}

// Whether a zoom gesture (wheel, pinch, the zoom buttons) is going on: from
// its first step until it has rested for ZOOM_REST ms. What is costly to
// redraw at every scale may take a cheaper form meanwhile.
const ZOOM_REST = 200;
const zooming = createStore(false);
let zoomTimer: ReturnType<typeof setTimeout> | undefined;

function zoomMoved() {
  clearTimeout(zoomTimer);
  zoomTimer = setTimeout(() => zooming.set(false), ZOOM_REST);
  zooming.set(true);
}

export const isZooming = zooming.get;
export const subscribeZooming = zooming.subscribe;

/** The visible part of the canvas, in canvas units. */
export function viewport() {
  const [x0, y0] = toCanvas(0, 0);
  const [x1, y1] = toCanvas(window.innerWidth, window.innerHeight);
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0, zoom: camera.get().z };
}

/** Centres the view on a canvas point; accepts {x, y, zoom} as sources send it. */
export function applyView(v: unknown) {
  if (!v || typeof v !== 'object') return;
  const o = v as Record<string, unknown>;
  const z = typeof o.zoom === 'number' && o.zoom > 0 ? o.zoom : camera.get().z;
  const [cx, cy] = toCanvas(window.innerWidth / 2, window.innerHeight / 2);
  const x = typeof o.x === 'number' ? o.x : cx;
  const y = typeof o.y === 'number' ? o.y : cy;
  setCamera({ x: window.innerWidth / 2 - x * z, y: window.innerHeight / 2 - y * z, z });
}

// A panel's title bar stands this far above its box (see .kv-panel-bar), and
// home leaves a little room around what is at the origin.
const TITLE_ROOM = 24;
const HOME_MARGIN = 8;

/** Back home: 100 %, the canvas origin at the top left of the free area, with room for a panel's title bar. */
export function resetView() {
  setCamera({ x: HOME_MARGIN, y: freeArea().y + TITLE_ROOM + HOME_MARGIN, z: 1 });
}

// A mouse wheel notch arrives as a delta of about 100, a trackpad pinch as a
// few units per event: the zoom follows the delta, and a notch is held to a
// step of about 20 %.
const ZOOM_PER_DELTA = 0.01;
const MAX_ZOOM_DELTA = 20;

/**
 * A wheel at a screen point: with Ctrl or Cmd (and a trackpad pinch, which
 * arrives as a wheel with Ctrl) it zooms about the point, otherwise it pans.
 * `mode` is the event's deltaMode; lines and pages become pixels.
 */
export function wheelAt(sx: number, sy: number, deltaX: number, deltaY: number, mode: number, zoom: boolean) {
  const cam = camera.get();
  const unit = mode === 1 ? 40 : mode === 2 ? window.innerHeight : 1;
  const dx = deltaX * unit, dy = deltaY * unit;
  if (zoom) {
    const d = Math.max(-MAX_ZOOM_DELTA, Math.min(MAX_ZOOM_DELTA, dy));
    zoomAt(sx, sy, Math.exp(-d * ZOOM_PER_DELTA));
  } else {
    setCamera({ ...cam, x: cam.x - dx, y: cam.y - dy });
  }
}

/** The part of the window that the top bar and the toolbar leave free, in screen pixels. */
export function freeArea(): Box {
  const W = window.innerWidth, H = window.innerHeight;
  const top = document.querySelector('.kv-topbar')?.getBoundingClientRect();
  const bar = document.querySelector('.kv-toolbar')?.getBoundingClientRect();
  const y0 = top && top.bottom < H / 2 ? top.bottom : 0;
  const y1 = bar && bar.top > H / 2 ? bar.top : H;
  return { x: 0, y: y0, w: W, h: y1 - y0 };
}

const FIT_MARGIN = 32;

/** Shows the whole box, centred in the free area, never magnified beyond 100 %. */
export function fitView(b: Box, area = freeArea()) {
  const m = Math.min(FIT_MARGIN, area.w / 8, area.h / 8);
  const aw = area.w - 2 * m, ah = area.h - 2 * m;
  const z = Math.min(1, b.w > 0 ? aw / b.w : 1, b.h > 0 ? ah / b.h : 1);
  const zc = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
  setCamera({
    x: area.x + area.w / 2 - (b.x + b.w / 2) * zc,
    y: area.y + area.h / 2 - (b.y + b.h / 2) * zc,
    z: zc,
  });
}

/** Zoom to fit everything on the canvas; an empty canvas goes home. */
export function zoomToFit() {
  const b = contentBounds();
  if (b) fitView(b);
  else resetView();
}

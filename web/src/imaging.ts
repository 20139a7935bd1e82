// Answers a source's "get_image" and "get_snapshot" with PNG images of what
// this page shows. The PNG renderer is loaded on first use.
import { store } from './canvas/store';
import { shapeBox } from './canvas/records';
import { send } from './net';
import type { JsonObject } from './protocol';

type Renderer = typeof import('html-to-image');
let renderer: Promise<Renderer> | null = null;
const loadRenderer = () => (renderer ??= import('html-to-image'));

const ids = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const bare = (id: string) => (id.startsWith('shape:') ? id.slice(6) : id);

async function panelPng(id: string): Promise<string | null> {
  const own = store.snapshots.get(id);
  if (own) {
    try {
      const v = await own();
      if (typeof v === 'string' && v.startsWith('data:image/')) return v;
    } catch {
      /* fall back to rendering the panel's element */
    }
  }
  const el = document.querySelector<HTMLElement>(`[data-panel-id="${CSS.escape(id)}"] .kv-panel-body`);
  if (!el) return null;
  const { toPng } = await loadRenderer();
  return toPng(el, { pixelRatio: 1, skipFonts: true });
}

/**
 * Panel frames have an opaque origin, so the renderer cannot read inside
 * them: while `render` runs, each panel in `ids` (all when empty) whose
 * content is in a frame (its own, or its source's over its body) is covered
 * by the picture the panel gives of itself.
 */
async function withFramePictures<T>(root: HTMLElement, ids: Set<string>, render: () => Promise<T>): Promise<T> {
  const added: HTMLElement[] = [];
  await Promise.all([...root.querySelectorAll<HTMLElement>('[data-panel-id] iframe, [data-panel-id] [data-frame-slot]')].map(async (f) => {
    const id = f.closest('[data-panel-id]')?.getAttribute('data-panel-id');
    const own = id ? store.snapshots.get(id) : undefined;
    if (!id || !own || (ids.size && !ids.has(id)) || !f.parentElement) return;
    let png: unknown = null;
    try {
      png = await own();
    } catch {
      return;
    }
    if (typeof png !== 'string' || !png.startsWith('data:image/')) return;
    const img = document.createElement('img');
    img.src = png;
    img.style.cssText = `position:absolute;left:${f.offsetLeft}px;top:${f.offsetTop}px;width:${f.offsetWidth}px;height:${f.offsetHeight}px;pointer-events:none`;
    f.parentElement.appendChild(img);
    added.push(img);
    await img.decode().catch(() => undefined);
  }));
  try {
    return await render();
  } finally {
    added.forEach((a) => a.remove());
  }
}

async function canvasPng(only: string[]): Promise<string | null> {
  const root = document.querySelector<HTMLElement>('.kv-world');
  if (!root) return null;
  const { toPng } = await loadRenderer();
  const wanted = new Set(only);
  const filter = (n: HTMLElement) => {
    if (!wanted.size || !(n instanceof Element)) return true;
    const id = n.getAttribute('data-shape-id') ?? n.getAttribute('data-panel-id');
    return id === null || wanted.has(id);
  };
  // Frame the requested shapes, or everything on the canvas.
  const boxes = [...(wanted.size ? wanted : new Set([...store.shapes.keys(), ...store.panels.keys()]))]
    .map((id) => {
      const s = store.shapes.get(id);
      if (s) return shapeBox(s);
      const p = store.panels.get(id);
      return p ? { x: p.x, y: p.y, w: p.w, h: p.h } : null;
    })
    .filter((b): b is NonNullable<typeof b> => !!b);
  if (!boxes.length) return null;
  const x0 = Math.min(...boxes.map((b) => b.x)) - 16, y0 = Math.min(...boxes.map((b) => b.y)) - 16;
  const x1 = Math.max(...boxes.map((b) => b.x + b.w)) + 16, y1 = Math.max(...boxes.map((b) => b.y + b.h)) + 16;
  return withFramePictures(root, wanted, () => toPng(root, {
    width: Math.ceil(x1 - x0),
    height: Math.ceil(y1 - y0),
    style: { transform: `translate(${-x0}px, ${-y0}px)`, transformOrigin: '0 0' },
    backgroundColor: '#0c0d10',
    filter: filter as (n: HTMLElement) => boolean,
    skipFonts: true,
    pixelRatio: 1,
  }));
}

export async function answerImage(m: JsonObject) {
  let data: string | null = null;
  let error: string | undefined;
  try {
    data = await canvasPng(ids(m.shapeIds).map(bare));
  } catch (e) {
    error = String(e);
  }
  send({ type: 'image', reqId: m.reqId ?? null, data, ...(error ? { error } : {}) });
}

export async function answerSnapshot(m: JsonObject) {
  const images: Record<string, string | null> = {};
  const panelIds = ids(m.panelIds);
  const shapeIds = ids(m.shapeIds).map(bare);
  const wanted = panelIds.length || shapeIds.length ? panelIds : [...store.panels.keys()];
  for (const id of wanted) {
    try {
      images[id] = await panelPng(id);
    } catch {
      images[id] = null;
    }
  }
  let canvas: string | null = null;
  try {
    canvas = shapeIds.length ? await canvasPng(shapeIds) : null;
  } catch {
    canvas = null;
  }
  send({ type: 'snapshot', reqId: m.reqId ?? null, images, ...(canvas ? { data: canvas } : {}) });
}

export async function screenshotPanel(id: string): Promise<string | null> {
  return panelPng(id);
}

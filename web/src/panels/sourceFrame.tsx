// The frames that run React panels: one sandboxed frame per source, shared by
// all of that source's React panels on this page, so that React (and Plotly)
// are evaluated once per source and the browser composites one frame, not
// one per panel. The frame lies over the canvas where its panels are; its
// clip path is their bodies, so everything else on the canvas (title bars,
// resize corners, shapes, other panels) still takes the pointer.
//
// While a zoom gesture goes on, the frames drop their clip paths: a clip
// path is redrawn at every scale, which costs more than the zoom itself with
// many panels. The pointer then passes through the frames, to the canvas
// that is being zoomed, until the gesture rests and the clip is back.
//
// Each panel (ReactPanel) registers a slot here with its code, its `canvas`
// interface and where its body is; SourceFrames renders the frames and joins
// each slot to its frame through the panel bridge under the slot's token.
import { memo, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { sharedBridgeScript } from './frameDocument';
import { newToken, themeVars, useFrameBridge, type ToFrame } from './pageBridge';
import { assetText, frameStyles } from './libs';
import { exhaustive, type Control, type PanelApi, type Place } from './frameProtocol';
import LOADER from './runtime/frame-loader.ts?frame-script';
import { getCamera, isZooming, subscribeCamera, subscribeZooming } from '../canvas/camera';
import { store, type PanelRecord } from '../canvas/store';
import { createStore } from '../store/external';

export interface SlotEvents {
  onError(message: string): void;
  rendered(): void;
  failed(message: string): void;
  height(h: number): void;
  hover(on: boolean): void;
}

export interface Slot {
  token: string;
  /** The source the panel is from, as the daemon names it (its id up to the last colon). */
  owner: string;
  code: string;
  libs: string[];
  autoHeight: boolean;
  panel: PanelRecord;
  api: PanelApi;
  ev: SlotEvents;
  place: Place | null;
  /** Posts to the panel's side of the frame once it is mounted there. */
  post: ToFrame | null;
}

// The slots of each source; a source's frame follows the version of its list,
// and the page's frames the version of the list of sources.
class Owner {
  slots = new Map<string, Slot>();
  version = createStore(0);
  changed() {
    this.version.set(this.version.get() + 1);
  }
}
const owners = new Map<string, Owner>();
const ownersVersion = createStore(0);
const ownersChanged = () => ownersVersion.set(ownersVersion.get() + 1);

function ownerOf(id: string) {
  let o = owners.get(id);
  if (!o) {
    o = new Owner();
    owners.set(id, o);
    ownersChanged();
  }
  return o;
}

export function addSlot(s: Slot) {
  const o = ownerOf(s.owner);
  o.slots.set(s.token, s);
  o.changed();
}

export function removeSlot(s: Slot) {
  const o = owners.get(s.owner);
  if (!o || !o.slots.delete(s.token)) return;
  o.changed();
  // A source none of whose panels is on the page any more loses its frame.
  if (!o.slots.size) {
    owners.delete(s.owner);
    ownersChanged();
  }
}

/** A panel's body moved, turned or changed size. */
export function placeSlot(s: Slot, p: Place) {
  const q = s.place;
  if (q && q.x === p.x && q.y === p.y && q.rot === p.rot && q.ox === p.ox && q.oy === p.oy && q.w === p.w && q.h === p.h
    && q.opacity === p.opacity && q.hidden === p.hidden && q.inert === p.inert
    && q.badge?.[0] === p.badge?.[0] && q.badge?.[1] === p.badge?.[1]) return;
  s.place = p;
  owners.get(s.owner)?.changed();
}

// The resize corner of a panel (see .kv-panel-resize) stays the page's.
const CORNER = 14;
const ORIGIN_STEP = 256;
// How often a frame catches up with a zoom that goes on (see SourceFrame).
const FOLLOW_MS = 250;

// Pinching is the canvas's, never the browser's zoom of the page (content that scrolls still pans).
// Each panel is a layer of its own (will-change), so that when one panel
// draws the browser prepares only that panel's layer again, not the frame's
// whole document: with dozens of panels that was most of a drawn frame.
const FRAME_STYLE = 'html,body{margin:0;padding:0;width:100%;height:100%;overflow:clip;background:transparent}html{touch-action:none}'
  + '.kv-slot{position:absolute;left:0;top:0;transform-origin:0 0;will-change:opacity}.kv-slot>.kv-panel-body{position:absolute}'
  // Greyed as the page greys a panel whose source is offline (.kv-panel-offline).
  + '.kv-slot[inert]{filter:grayscale(1) brightness(.75)}';

function frameDoc(token: string) {
  const bridge = sharedBridgeScript({ token, forwardWheel: true, origin: location.origin, base: location.href });
  return `<!doctype html><html><head><meta charset="utf-8"><meta name="color-scheme" content="dark">`
    + `<style>${FRAME_STYLE}</style>${bridge}</head><body><script>${LOADER}</script></body></html>`;
}

/** The corners of a panel's body on the canvas, clockwise, its resize corner and badge cut out. */
function outline(p: Place): [number, number][] {
  const c = Math.cos(p.rot), s = Math.sin(p.rot);
  const { ox, oy, w, h } = p;
  const cut = p.inert ? 0 : Math.min(CORNER, w, h);
  const clamp = (v: number, hi: number) => Math.min(hi, Math.max(0, v));
  const [bx, by] = p.badge ? [ox + clamp(p.badge[0] - ox, w), oy + clamp(p.badge[1] - oy, h)] : [ox + w, oy];
  const local: [number, number][] = [[ox, oy], [bx, oy], [bx, by], [ox + w, by]];
  if (cut) local.push([ox + w, oy + h - cut], [ox + w - cut, oy + h - cut], [ox + w - cut, oy + h]);
  else local.push([ox + w, oy + h]);
  local.push([ox, oy + h]);
  return local.map(([x, y]) => [p.x + x * c - y * s, p.y + x * s + y * c]);
}

const num = (v: number) => String(Math.round(v * 100) / 100);

/** The frame's box on the canvas, its clip path, and each panel's place in it. */
function layout(slots: Iterable<Slot>) {
  const shown: [Slot, [number, number][]][] = [];
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const s of slots) {
    if (!s.place || s.place.hidden) continue;
    const pts = outline(s.place);
    shown.push([s, pts]);
    for (const [x, y] of pts) {
      x0 = Math.min(x0, x);
      y0 = Math.min(y0, y);
      x1 = Math.max(x1, x);
      y1 = Math.max(y1, y);
    }
  }
  if (!shown.length) return { box: null, clip: '', live: false, places: {} as Record<string, Place> };
  // The frame's corner moves in coarse steps, so that moving one panel does
  // not move the others inside the frame (which follows a moment later).
  x0 = Math.floor(x0 / ORIGIN_STEP) * ORIGIN_STEP;
  y0 = Math.floor(y0 / ORIGIN_STEP) * ORIGIN_STEP;
  const box = { x: x0, y: y0, w: Math.ceil(x1) - x0, h: Math.ceil(y1) - y0 };
  const places: Record<string, Place> = {};
  const parts: string[] = [];
  let live = false;
  for (const [s, pts] of shown) {
    const p = s.place!;
    places[s.token] = { ...p, x: p.x - x0, y: p.y - y0 };
    parts.push('M' + pts.map(([x, y]) => `${num(x - x0)} ${num(y - y0)}`).join('L') + 'Z');
    live ||= !p.inert;
  }
  // Nothing of the frame takes the pointer when no panel in it may be used
  // (its source is offline): the pointer goes to the page's panels, as it
  // does over any offline panel.
  return { box, clip: `path('${parts.join('')}')`, live, places };
}

/** A panel's side of its source's frame: its bridge, its mounting, its props. */
function FrameSlot({ slot, frame, ready, control }: {
  slot: Slot;
  frame: React.RefObject<HTMLIFrameElement | null>;
  ready: boolean;
  control(m: Control): void;
}) {
  const post = useRef<ToFrame | null>(null);
  useFrameBridge(frame, slot.token, slot.panel.id, slot.api, {
    onError: (m) => slot.ev.onError(m),
    onOther(m) {
      switch (m.op) {
        case 'failed':
          slot.ev.failed(m.message);
          break;
        case 'rendered':
          slot.ev.rendered();
          break;
        case 'height':
          slot.ev.height(m.h);
          break;
        case 'hover':
          slot.ev.hover(m.on);
          break;
        // The frame's own, not a panel's.
        case 'asset': case 'ready':
          break;
        default:
          exhaustive(m);
      }
    },
    onReady(toFrame) {
      post.current = toFrame;
    },
  });
  useEffect(() => {
    if (!ready) return;
    // The record as the store holds it now: every push after this reaches
    // the panel's side, which holds them until the panel listens.
    const p = store.panels.get(slot.panel.id) ?? slot.panel;
    control({ kind: 'mount', token: slot.token, id: p.id, code: slot.code, libs: slot.libs, data: p.data, plot: p.plot,
      theme: themeVars(p.data), autoHeight: slot.autoHeight });
    slot.post = post.current;
    return () => {
      slot.post = null;
      control({ kind: 'unmount', token: slot.token });
    };
  }, [ready, slot]);
  return null;
}

/** One source's frame. */
const SourceFrame = memo(function SourceFrame({ owner }: { owner: Owner }) {
  const ref = useRef<HTMLIFrameElement>(null);
  owner.version.use();
  const bare = useSyncExternalStore(subscribeZooming, isZooming);
  const token = useMemo(newToken, []);
  const doc = useMemo(() => frameDoc(token), [token]);
  const [ready, setReady] = useState(false);
  const control = useRef<(m: Control) => void>(() => {});
  const slots = [...owner.slots.values()];

  useFrameBridge(ref, token, '', null, {
    // An error the frame cannot put down to a panel goes to the first one.
    onError(message, panel) {
      const s = (panel && owner.slots.get(panel)) || owner.slots.values().next().value;
      s?.ev.onError(message);
    },
    onOther(m, reply) {
      switch (m.op) {
        case 'asset':
          (m.args === 'styles' ? frameStyles() : assetText(m.args)).then((t) => reply(t), (e) => reply(null, String(e?.message ?? e)));
          break;
        case 'ready':
          setReady(true);
          break;
        case 'failed':
          owner.slots.forEach((s) => s.ev.failed(m.message));
          break;
        // A panel's own, not the frame's.
        case 'rendered': case 'height': case 'hover':
          break;
        default:
          exhaustive(m);
      }
    },
    onReady(toFrame) {
      control.current = (c) => toFrame({ kind: 'control', control: c });
    },
  });

  const { box, clip, live, places } = layout(slots);
  const placesText = JSON.stringify(places);
  useEffect(() => {
    if (ready) control.current({ kind: 'layout', panels: JSON.parse(placesText) });
  }, [ready, placesText]);

  useEffect(() => {
    if (ready) control.current({ kind: 'zooming', on: bare });
  }, [ready, bare]);

  // While the canvas zooms, the frame stays at the scale it was last shown
  // at and catches up with the zoom every FOLLOW_MS. Each new scale of a
  // frame has the browser draw the frame's document anew, and the page's
  // next picture (and the input it takes with it) waits for that; following
  // every step of a wheel would tie the page to the busiest frame. Its
  // panels' bodies lag behind their title bars meanwhile, as they already
  // show without their clip path; once the zoom rests all is exact again.
  const bx = box?.x, by = box?.y;
  useEffect(() => {
    const el = ref.current;
    if (!bare || bx === undefined || by === undefined || !el) return;
    let shown = getCamera();
    let at = performance.now();
    const follow = () => {
      const c = getCamera();
      const t = performance.now();
      if (t - at >= FOLLOW_MS) {
        shown = c;
        at = t;
      }
      el.style.transform = `translate(${(shown.x - c.x) / c.z}px, ${(shown.y - c.y) / c.z}px) scale(${shown.z / c.z}) translate(${bx}px, ${by}px)`;
    };
    const off = subscribeCamera(follow);
    return () => {
      off();
      el.style.transform = `translate(${bx}px, ${by}px)`;
    };
  }, [bare, bx, by]);

  const ids = slots.map((s) => s.panel.id + ' ').join('');
  return (
    <>
      <iframe ref={ref} className="kv-frame kv-source-frame" title={`panels of ${slots[0]?.panel.owner ?? ''}`} srcDoc={doc}
        sandbox="allow-scripts allow-forms allow-popups" data-panels={ids}
        style={box
          ? { transform: `translate(${box.x}px, ${box.y}px)`, width: box.w, height: box.h,
            clipPath: bare ? undefined : clip, pointerEvents: bare || !live ? 'none' : undefined }
          : { width: 0, height: 0, visibility: 'hidden' }} />
      {slots.map((s) => <FrameSlot key={s.token} slot={s} frame={ref} ready={ready} control={(m) => control.current(m)} />)}
    </>
  );
});

/** Every source's frame; a source's frame stays while the page holds any of its React panels. */
export function SourceFrames() {
  ownersVersion.use();
  return <>{[...owners.entries()].map(([id, o]) => <SourceFrame key={id} owner={o} />)}</>;
}

// Gestures that move the camera whatever the tool: the wheel, a pinch of two
// fingers, and what panel frames hand back.
import { useEffect, useRef, type RefObject } from 'react';
import { getCamera, setCamera, wheelAt, zoomAt } from './camera';
import { scrollsFurther } from '../panels/bothSides';
import { onForwardedPointer, pinchStarted, type ForwardedPointer } from './forwarded';

/**
 * Ctrl or Cmd with the wheel, and a trackpad pinch (which arrives as a wheel
 * with Ctrl), zoom about the pointer; the plain wheel pans, over panels too,
 * unless what is under the pointer can still scroll that way.
 */
export function useWheelZoom(root: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const el = root.current!;
    const wheel = (e: WheelEvent) => {
      const zoom = e.ctrlKey || e.metaKey;
      const t = e.target as HTMLElement;
      if (!zoom && scrollsFurther(t, e.deltaX, e.deltaY, t.closest('.kv-panel'))) return;
      e.preventDefault();
      wheelAt(e.clientX, e.clientY, e.deltaX, e.deltaY, e.deltaMode, zoom);
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, [root]);
}

/**
 * A finger that moves over the canvas is the canvas's alone: the browser makes
 * no scroll of it, and so no fling after it, whose stop would swallow the
 * next tap (on the toolbar, say) as the tap that stopped it.
 */
export function useNoTouchScroll(root: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const el = root.current!;
    const move = (e: TouchEvent) => {
      if (e.cancelable) e.preventDefault();
    };
    el.addEventListener('touchmove', move, { passive: false });
    return () => el.removeEventListener('touchmove', move);
  }, [root]);
}

export interface Pinch {
  /** A finger down; whether it began a pinch. */
  fingerDown(key: number | string, x: number, y: number): boolean;
  /** A finger moved; whether the pinch took it. */
  fingerMove(key: number | string, x: number, y: number): boolean;
  /** A finger lifted; whether that ended a pinch. */
  fingerUp(key: number | string): boolean;
  /**
   * The first finger of a touch, here or in a frame: every finger still
   * listed lifted where we could not see it (a frame that lost it, a pinch
   * whose end went elsewhere), and a pinch left over is over.
   */
  firstFinger(): void;
  /** The page's own touches; each returns whether the pinch took the event. */
  touchDown(e: React.PointerEvent): boolean;
  touchMove(e: React.PointerEvent): boolean;
  touchUp(e: React.PointerEvent): boolean;
}

/**
 * Two fingers anywhere, panels included, pinch to zoom and pan together.
 * The page's own fingers are keyed by pointer id; fingers that a panel frame
 * forwards carry string keys of their own. `onStart` drops what the first
 * finger had begun.
 */
export function usePinch(root: RefObject<HTMLElement | null>, onStart: () => void): Pinch {
  const touches = useRef(new Map<number | string, [number, number]>());
  const pinch = useRef<{ d: number; mx: number; my: number } | null>(null);
  const fingerDown = (key: number | string, x: number, y: number) => {
    touches.current.set(key, [x, y]);
    if (touches.current.size !== 2 || pinch.current) return false;
    for (const id of touches.current.keys()) {
      if (typeof id !== 'number') continue;
      try {
        root.current!.setPointerCapture(id);
      } catch {
        /* a finger that has already lifted */
      }
    }
    const [[x1, y1], [x2, y2]] = [...touches.current.values()];
    pinch.current = { d: Math.hypot(x2 - x1, y2 - y1), mx: (x1 + x2) / 2, my: (y1 + y2) / 2 };
    onStart();
    pinchStarted();
    return true;
  };
  const fingerMove = (key: number | string, x: number, y: number) => {
    if (!touches.current.has(key)) return false;
    touches.current.set(key, [x, y]);
    const p = pinch.current;
    if (!p || touches.current.size !== 2) return false;
    const [[x1, y1], [x2, y2]] = [...touches.current.values()];
    const d = Math.hypot(x2 - x1, y2 - y1), mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
    const c = getCamera();
    setCamera({ ...c, x: c.x + mx - p.mx, y: c.y + my - p.my });
    if (p.d > 0 && d > 0) zoomAt(mx, my, d / p.d);
    pinch.current = { d, mx, my };
    return true;
  };
  const fingerUp = (key: number | string) => {
    touches.current.delete(key);
    if (touches.current.size < 2 && pinch.current) {
      pinch.current = null;
      return true;
    }
    return false;
  };
  const firstFinger = () => {
    touches.current.clear();
    pinch.current = null;
  };
  return {
    fingerDown, fingerMove, fingerUp, firstFinger,
    touchDown: (e) => {
      if (e.pointerType !== 'touch') return false;
      if (e.isPrimary) firstFinger();
      return fingerDown(e.pointerId, e.clientX, e.clientY);
    },
    touchMove: (e) => fingerMove(e.pointerId, e.clientX, e.clientY),
    touchUp: (e) => fingerUp(e.pointerId),
  };
}

// Pointer ids of stray touches, far above the browser's own.
let nextStrayId = 1 << 24;
const userActive = () => (navigator as Navigator & { userActivation?: { isActive: boolean } }).userActivation?.isActive === true;

export interface FrameGestures {
  /** A mouse pointer over the canvas that goes on with a middle-button drag begun in a frame; whether it did. */
  pointerMove(e: React.PointerEvent): boolean;
  pointerUp(e: React.PointerEvent): boolean;
}

/**
 * A frame swallows the pointer over it; it hands back a middle-button drag
 * and its touches, which move the camera as they would over the canvas.
 * `busy` tells whether a gesture or an edit holds the canvas; `cancel` drops
 * what a touch began that came to nothing.
 */
export function useFrameGestures(root: RefObject<HTMLElement | null>, pinch: Pinch, busy: () => boolean, cancel: () => void): FrameGestures {
  const framePan = useRef<{ key: string; sx: number; sy: number; cx: number; cy: number } | null>(null);
  const strays = useRef(new Map<string, { id: number; target: Element; at: [number, number] }>());

  // A stray touch (see the bridge) becomes a touch of the page's own: pointer
  // events on what the page shows where it landed, kept on that element until
  // the finger lifts as a captured pointer would be, so the canvas and the
  // panels' title bars take it as any other touch.
  const strayTouch = (p: ForwardedPointer) => {
    let s = strays.current.get(p.key);
    if (p.phase === 'down') {
      if (s || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
      s = { id: nextStrayId++, target: document.elementFromPoint(p.x, p.y) ?? root.current!, at: [p.x, p.y] };
      strays.current.set(p.key, s);
    }
    if (!s) return;
    if (Number.isFinite(p.x) && Number.isFinite(p.y)) s.at = [p.x, p.y];
    if (p.phase === 'up') strays.current.delete(p.key);
    const target = s.target.isConnected ? s.target : root.current!;
    const init = {
      cancelable: true, composed: true, pointerId: s.id, pointerType: 'touch', isPrimary: p.primary === true,
      clientX: s.at[0], clientY: s.at[1], button: p.phase === 'move' ? -1 : 0, buttons: p.phase === 'up' ? 0 : 1,
    };
    // The frame says where the touch is, but only a finger that truly lifted
    // leaves anything behind: the browser then gives this page (the frame's
    // parent) a user activation, which no frame can make up. Otherwise what
    // the touch began comes to nothing.
    if (p.phase === 'up' && !userActive()) {
      target.dispatchEvent(new PointerEvent('pointercancel', init));
      pinch.fingerUp(s.id);
      cancel();
      return;
    }
    target.dispatchEvent(new PointerEvent('pointer' + p.phase, { ...init, bubbles: true }));
  };

  const forwarded = useRef<(p: ForwardedPointer) => void>(() => {});
  forwarded.current = (p) => {
    if (p.touch && p.stray) {
      strayTouch(p);
      return;
    }
    if (p.touch) {
      if (p.phase === 'down') {
        if (p.primary) pinch.firstFinger();
        pinch.fingerDown(p.key, p.x, p.y);
      }
      else if (p.phase === 'move') pinch.fingerMove(p.key, p.x, p.y);
      else pinch.fingerUp(p.key);
      return;
    }
    const fp = framePan.current;
    if (p.phase === 'down') {
      if (busy()) return;
      const c = getCamera();
      framePan.current = { key: p.key, sx: p.x, sy: p.y, cx: c.x, cy: c.y };
    } else if (fp && fp.key === p.key) {
      // A frame that went away lifts its pointer with no place.
      if (Number.isFinite(p.x) && Number.isFinite(p.y)) setCamera({ ...getCamera(), x: fp.cx + p.x - fp.sx, y: fp.cy + p.y - fp.sy });
      if (p.phase === 'up') framePan.current = null;
    }
  };
  useEffect(() => onForwardedPointer((p) => forwarded.current(p)), []);

  // A drag that began in a frame may go on over the canvas: the frame's
  // hold on the pointer ends where the frame ends.
  return {
    pointerMove(e) {
      const fp = framePan.current;
      if (!fp || e.pointerType !== 'mouse') return false;
      if (e.buttons & 4) setCamera({ ...getCamera(), x: fp.cx + e.clientX - fp.sx, y: fp.cy + e.clientY - fp.sy });
      else framePan.current = null;
      return true;
    },
    pointerUp(e) {
      const fp = framePan.current;
      if (!fp || e.pointerType !== 'mouse' || e.button !== 1) return false;
      setCamera({ ...getCamera(), x: fp.cx + e.clientX - fp.sx, y: fp.cy + e.clientY - fp.sy });
      framePan.current = null;
      return true;
    },
  };
}

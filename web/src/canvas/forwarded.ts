// Pointer input that a panel frame hands back to the canvas: a middle-button
// drag and touches that began over the frame, in page coordinates. The frame
// keeps everything else; the canvas uses these only to move the camera.
export interface ForwardedPointer {
  /** Unique across frames and never equal to a pointer id of the page's own. */
  key: string;
  touch: boolean;
  /** The first finger of a touch: every finger held before it has lifted. */
  primary?: boolean;
  /** A touch that landed in a frame outside its panels: the canvas's own. */
  stray?: boolean;
  phase: 'down' | 'move' | 'up';
  x: number;
  y: number;
}

let handler: ((p: ForwardedPointer) => void) | null = null;

export function onForwardedPointer(fn: (p: ForwardedPointer) => void) {
  handler = fn;
  return () => {
    if (handler === fn) handler = null;
  };
}

export function forwardPointer(p: ForwardedPointer) {
  handler?.(p);
}

// A pinch takes over the fingers: what a finger had started (a panel's move)
// gives way.
const pinchListeners = new Set<() => void>();

export function onPinchStart(fn: () => void) {
  pinchListeners.add(fn);
  return () => {
    pinchListeners.delete(fn);
  };
}

export function pinchStarted() {
  pinchListeners.forEach((f) => f());
}

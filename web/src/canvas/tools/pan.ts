// The hand tool, and any drag that pans: the middle button, a drag with
// Space held, a drag on the empty canvas with the select tool.
import { getCamera, setCamera } from '../camera';
import type { Gesture, ToolHandler } from './types';

export function panGesture(e: React.PointerEvent): Gesture {
  const sx = e.clientX, sy = e.clientY;
  const { x: cx, y: cy } = getCamera();
  return {
    move: ({ e }) => setCamera({ ...getCamera(), x: cx + e.clientX - sx, y: cy + e.clientY - sy }),
  };
}

export const hand: ToolHandler = { down: ({ e }) => panGesture(e), takesEveryPress: true };

// What the tools that draw a new shape share: the shape they begin with, and
// the end of the gesture, which adds it unless it came out too small to be meant.
import { wireOf, type ShapeRecord, type ShapeProps } from '../records';
import { commit, newId } from '../history';
import { emptyDiff } from '../../protocol';
import { getTools, setTools, type Tool } from './state';
import type { PointerContext } from './types';

export function newShape(c: PointerContext, tool: Tool, props: ShapeProps): ShapeRecord {
  return { id: newId(tool), type: tool, x: c.x, y: c.y, rotation: 0, opacity: 1, props: { color: c.tools.color, size: c.tools.size, ...props } };
}

/** Adds the drawn shape, selected, unless `tiny`; every tool but the pen then gives way to select. */
export function finishShape(c: PointerContext, r: ShapeRecord, tiny: boolean) {
  c.setDraft(null);
  if (tiny) return;
  const d = emptyDiff();
  d.added[r.id] = wireOf(r);
  commit(d);
  if (getTools().tool !== 'draw') setTools({ tool: 'select' });
  c.setSel(new Set([r.id]));
}

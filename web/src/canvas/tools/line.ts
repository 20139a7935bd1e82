// The line and the arrow: from the press to the release; an end that lands on
// a shape or a panel is bound to it and follows it when it moves.
import { store } from '../store';
import { isLinear, shapeBox } from '../records';
import { finishShape, newShape } from './create';
import type { Tool } from './state';
import type { ToolHandler } from './types';

/** The shape or panel under a screen point that an end binds to: lines and arrows do not take ends. */
function targetAt(clientX: number, clientY: number, skip?: string): string | undefined {
  for (const el of document.elementsFromPoint(clientX, clientY)) {
    const s = el.closest('[data-shape-id]')?.getAttribute('data-shape-id');
    if (s && s !== skip) {
      const r = store.shapes.get(s);
      if (r && !isLinear(r)) return s;
    }
    const p = el.closest('[data-panel-id]')?.getAttribute('data-panel-id');
    if (p) return p;
  }
  return undefined;
}

const lineTool = (tool: Tool): ToolHandler => ({
  down(c) {
    const x0 = c.x, y0 = c.y;
    const bindStart = targetAt(c.e.clientX, c.e.clientY);
    c.setDraft(newShape(c, tool, { points: [[0, 0], [0, 0]], ...(bindStart ? { bindStart } : {}) }));
    return {
      move({ x, y, draft, setDraft }) {
        if (draft) setDraft({ ...draft, props: { ...draft.props, points: [[0, 0], [x - x0, y - y0]] } });
      },
      up(u) {
        let r = u.draft;
        if (!r) return;
        const bindEnd = targetAt(u.e.clientX, u.e.clientY, r.props.bindStart);
        if (bindEnd && bindEnd !== r.props.bindStart) r = { ...r, props: { ...r.props, bindEnd } };
        const b = shapeBox(r);
        finishShape(u, r, Math.hypot(b.w, b.h) < 4 && !r.props.bindEnd);
      },
    };
  },
});

export const line = lineTool('line');
export const arrow = lineTool('arrow');

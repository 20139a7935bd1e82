// The rectangle and the ellipse: dragged out from the press; with Shift,
// a square or a circle.
import { shapeBox } from '../records';
import { finishShape, newShape } from './create';
import type { Tool } from './state';
import type { ToolHandler } from './types';

const boxTool = (tool: Tool): ToolHandler => ({
  down(c) {
    const x0 = c.x, y0 = c.y;
    c.setDraft(newShape(c, tool, { w: 0, h: 0 }));
    return {
      move({ x, y, e, draft, setDraft }) {
        if (!draft) return;
        let w = x - x0, h = y - y0;
        if (e.shiftKey) w = h = Math.max(Math.abs(w), Math.abs(h)) * Math.sign(w || 1);
        setDraft({ ...draft, x: Math.min(x0, x0 + w), y: Math.min(y0, y0 + h), props: { ...draft.props, w: Math.abs(w), h: Math.abs(h) } });
      },
      up(u) {
        if (!u.draft) return;
        const b = shapeBox(u.draft);
        finishShape(u, u.draft, b.w < 3 && b.h < 3);
      },
    };
  },
});

export const rect = boxTool('rect');
export const ellipse = boxTool('ellipse');

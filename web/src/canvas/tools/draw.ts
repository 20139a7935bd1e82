// The pen: a freehand stroke through every point the pointer passes.
import { pointsOf } from '../records';
import { finishShape, newShape } from './create';
import type { ToolHandler } from './types';

export const draw: ToolHandler = {
  down(c) {
    c.setDraft(newShape(c, 'draw', { points: [[0, 0]] }));
    return {
      move({ x, y, draft, setDraft }) {
        if (draft?.type !== 'draw') return;
        setDraft({ ...draft, props: { ...draft.props, points: [...pointsOf(draft), [x - draft.x, y - draft.y]] } });
      },
      up(u) {
        if (u.draft) finishShape(u, u.draft, pointsOf(u.draft).length < 2);
      },
    };
  },
};

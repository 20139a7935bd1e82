// The text tool: the editor opens on release (opened on the press, it would
// lose the focus the press takes); pressed on a text, it edits that text.
import { store } from '../store';
import { editorFor, textAt } from '../TextEditor';
import type { ToolHandler } from './types';

export const text: ToolHandler = {
  down(c) {
    const hit = textAt(c.e.clientX, c.e.clientY);
    const id = hit?.id, x = hit ? hit.x : c.x, y = hit ? hit.y : c.y;
    return {
      up(u) {
        const r = id ? store.shapes.get(id) : undefined;
        u.edit(r ? editorFor(r) : { x, y, text: '', size: 20 });
      },
    };
  },
};

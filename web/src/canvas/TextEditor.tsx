// Editing a text on the canvas: which text is under the pointer, the editor
// laid over it, and the change its edit makes.
import { useRef, useState } from 'react';
import { store } from './store';
import { useCamera } from './camera';
import { wireOf, type ShapeRecord } from './records';
import { commit, newId } from './history';
import { setTools } from './tools/state';
import { emptyDiff } from '../protocol';

export interface Editing {
  id?: string; // the text shape being edited; none for a new one
  x: number;
  y: number;
  text: string;
  size: number;
  color?: string;
}

export const isText = (id: string | null | undefined) => (id ? store.shapes.get(id)?.type === 'text' : false);

/** The editor over an existing text shape. */
export function editorFor(r: ShapeRecord): Editing {
  return { id: r.id, x: r.x, y: r.y, text: String(r.props.text ?? ''), size: typeof r.props.size === 'number' ? r.props.size : 20,
    color: typeof r.props.color === 'string' ? r.props.color : undefined };
}

/** The topmost text shape under a screen point. */
export function textAt(clientX: number, clientY: number): ShapeRecord | undefined {
  for (const el of document.elementsFromPoint(clientX, clientY)) {
    const id = el.closest('[data-shape-id]')?.getAttribute('data-shape-id');
    if (id && isText(id)) return store.shapes.get(id);
  }
  return undefined;
}

/**
 * What an edit that ended with `text` changes: an emptied text goes, a new
 * one is added in the given colour, and the text tool gives way to select.
 */
export function commitText(ed: Editing, text: string, color: string) {
  const d = emptyDiff();
  if (ed.id) {
    const r = store.shapes.get(ed.id);
    if (!r) return;
    if (!text.trim()) d.removed[ed.id] = wireOf(r);
    else if (text !== ed.text) d.updated[ed.id] = [wireOf(r), wireOf({ ...r, props: { ...r.props, text } })];
  } else if (text.trim()) {
    const id = newId('text');
    d.added[id] = { id, type: 'text', x: ed.x, y: ed.y, rotation: 0, opacity: 1, props: { text, color, size: ed.size } };
    setTools({ tool: 'select' });
  }
  commit(d);
}

export function TextEditor({ editing, color, onDone }: { editing: Editing; color: string; onDone(t: string): void }) {
  const cam = useCamera();
  const [text, setText] = useState(editing.text);
  const done = useRef(false);
  const finish = () => {
    if (done.current) return;
    done.current = true;
    onDone(text);
  };
  // As large as the text, which does not wrap, with the caret after it.
  const lines = text.split('\n');
  return (
    <textarea className="kv-text-editor" autoFocus value={text} placeholder="Text" wrap="off"
      rows={lines.length} cols={Math.max(8, ...lines.map((l) => l.length + 2))}
      style={{ left: editing.x * cam.z + cam.x, top: editing.y * cam.z + cam.y, fontSize: editing.size * cam.z, color }}
      onFocus={(e) => e.currentTarget.setSelectionRange(e.currentTarget.value.length, e.currentTarget.value.length)}
      onChange={(e) => setText(e.target.value)} onBlur={finish}
      onKeyDown={(e) => {
        if (e.key === 'Escape' || (e.key === 'Enter' && !e.shiftKey)) {
          e.preventDefault();
          finish();
        }
      }} />
  );
}

// The canvas's keyboard: a table of shortcuts, each a key test and what it
// does; the first whose test a key passes takes it. Space is held, not
// pressed: while it is down, a drag pans.
import { useEffect, useRef, useState } from 'react';
import { resetView, zoomToFit } from './camera';
import { redo, undo } from './history';
import { setTools, TOOLS } from './tools/state';
import { store } from './store';
import { editorFor, isText, type Editing } from './TextEditor';

export interface ShortcutContext {
  selection: ReadonlySet<string>;
  clearSelection(): void;
  deleteSelection(): void;
  edit(ed: Editing): void;
}

export interface Shortcut {
  name: string;
  keyTest(e: KeyboardEvent, c: ShortcutContext): boolean;
  perform(e: KeyboardEvent, c: ShortcutContext): void;
}

const mod = (e: KeyboardEvent) => e.ctrlKey || e.metaKey;
// By the key's place, so that Shift+1 is the same on every layout.
const shiftDigit = (e: KeyboardEvent, code: string) => e.shiftKey && !mod(e) && !e.altKey && e.code === code;
const only = (s: ReadonlySet<string>) => [...s][0];
const handled = (f: (c: ShortcutContext) => void) => (e: KeyboardEvent, c: ShortcutContext) => {
  e.preventDefault();
  f(c);
};

export const SHORTCUTS: Shortcut[] = [
  { name: 'zoomToFit', keyTest: (e) => shiftDigit(e, 'Digit1'), perform: handled(zoomToFit) },
  { name: 'resetView', keyTest: (e) => shiftDigit(e, 'Digit0'), perform: handled(resetView) },
  {
    name: 'editText',
    keyTest: (e, c) => e.key === 'Enter' && !mod(e) && !e.shiftKey && c.selection.size === 1 && isText(only(c.selection)),
    perform: handled((c) => c.edit(editorFor(store.shapes.get(only(c.selection))!))),
  },
  { name: 'redo', keyTest: (e) => mod(e) && e.key.toLowerCase() === 'z' && e.shiftKey, perform: handled(redo) },
  { name: 'undo', keyTest: (e) => mod(e) && e.key.toLowerCase() === 'z', perform: handled(undo) },
  { name: 'redo', keyTest: (e) => mod(e) && e.key.toLowerCase() === 'y', perform: handled(redo) },
  {
    name: 'delete',
    keyTest: (e, c) => (e.key === 'Delete' || e.key === 'Backspace') && c.selection.size > 0,
    perform: handled((c) => c.deleteSelection()),
  },
  {
    name: 'deselect',
    keyTest: (e) => e.key === 'Escape',
    perform: (_e, c) => {
      c.clearSelection();
      setTools({ tool: 'select' });
    },
  },
  ...TOOLS.map(({ tool, key }): Shortcut => ({
    name: tool,
    keyTest: (e) => !mod(e) && !e.altKey && e.key.toLowerCase() === key,
    perform: () => setTools({ tool }),
  })),
];

/** Runs the first shortcut the key passes; whether one did. */
export function runShortcut(e: KeyboardEvent, c: ShortcutContext): boolean {
  const s = SHORTCUTS.find((x) => x.keyTest(e, c));
  s?.perform(e, c);
  return !!s;
}

// Keys typed into a field, a frame or a panel are theirs.
const typedInto = (t: EventTarget | null) =>
  t instanceof Element && !!t.closest('input, textarea, select, [contenteditable], iframe, .kv-panel-body');

/** Listens to the keyboard for the canvas; gives whether Space is held (a ref for handlers, a state for rendering). */
export function useShortcuts(c: ShortcutContext) {
  const space = useRef(false);
  const [spaceHeld, setSpaceHeld] = useState(false);
  const ctx = useRef(c);
  ctx.current = c;
  useEffect(() => {
    const holdSpace = (on: boolean) => {
      if (space.current === on) return;
      space.current = on;
      setSpaceHeld(on);
    };
    const down = (e: KeyboardEvent) => {
      if (typedInto(e.target)) return;
      if (e.key === ' ') holdSpace(true);
      runShortcut(e, ctx.current);
    };
    const up = (e: KeyboardEvent) => {
      if (e.key === ' ') holdSpace(false);
    };
    // A space released in another window never comes back as a keyup here.
    const blur = () => holdSpace(false);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', blur);
    };
  }, []);
  return { space, spaceHeld };
}

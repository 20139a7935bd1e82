// The canvas's keys: which shortcut a key press picks (the first whose key
// test it passes), and what the ones that stay inside the page do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SHORTCUTS, runShortcut } from '../../web/src/canvas/shortcuts.ts';
import { store } from '../../web/src/canvas/store.ts';
import { getTools, setTools } from '../../web/src/canvas/tools/state.ts';
import { parseShape } from '../../web/src/wire.ts';

store.setShape(parseShape('t', { kind: 'text', text: 'hello', size: 30, x: 5, y: 6 }));
store.setShape(parseShape('r', { kind: 'rect' }));

function key(spec, code = '') {
  const parts = spec.split('+');
  const k = parts.pop();
  const has = (m) => parts.includes(m);
  return {
    key: k, code, ctrlKey: has('Ctrl'), metaKey: has('Meta'), shiftKey: has('Shift'), altKey: has('Alt'),
    prevented: false,
    preventDefault() { this.prevented = true; },
  };
}

function context(selection = []) {
  const calls = [];
  return {
    calls,
    selection: new Set(selection),
    clearSelection: () => calls.push('clear'),
    deleteSelection: () => calls.push('delete'),
    edit: (ed) => calls.push(ed),
  };
}

test('each key picks its shortcut, or none', () => {
  const cases = [
    // By the key's place: Shift+1 is "+" on some layouts.
    [key('Shift+!', 'Digit1'), [], 'zoomToFit'],
    [key('Shift++', 'Digit1'), [], 'zoomToFit'],
    [key('Shift+=', 'Digit0'), [], 'resetView'],
    [key('Ctrl+Shift+!', 'Digit1'), [], undefined],
    [key('Alt+Shift+!', 'Digit1'), [], undefined],
    [key('Ctrl+z'), [], 'undo'],
    [key('Meta+z'), [], 'undo'],
    [key('Ctrl+Shift+Z'), [], 'redo'],
    [key('Ctrl+y'), [], 'redo'],
    [key('z'), [], undefined],
    [key('Delete'), ['r'], 'delete'],
    [key('Backspace'), ['r'], 'delete'],
    [key('Backspace'), [], undefined],
    [key('Escape'), [], 'deselect'],
    [key('Enter'), ['t'], 'editText'],
    [key('Shift+Enter'), ['t'], undefined],
    [key('Enter'), ['r'], undefined],
    [key('Enter'), ['t', 'r'], undefined],
    [key('r'), [], 'rect'],
    [key('Shift+R'), [], 'rect'],
    [key('v'), [], 'select'],
    [key('Ctrl+r'), [], undefined],
    [key('Alt+a'), [], undefined],
    [key('q'), [], undefined],
  ];
  for (const [e, sel, want] of cases) {
    const got = SHORTCUTS.find((s) => s.keyTest(e, context(sel)))?.name;
    assert.equal(got, want, `${e.ctrlKey ? 'Ctrl+' : ''}${e.metaKey ? 'Meta+' : ''}${e.altKey ? 'Alt+' : ''}${e.shiftKey ? 'Shift+' : ''}${e.key} with [${sel}]`);
  }
});

test('a tool key picks the tool and leaves the key its default; Escape goes back to select', () => {
  setTools({ tool: 'select' });
  const e = key('a');
  assert.equal(runShortcut(e, context()), true);
  assert.equal(getTools().tool, 'arrow');
  assert.equal(e.prevented, false);
  const c = context(['r']);
  assert.equal(runShortcut(key('Escape'), c), true);
  assert.deepEqual(c.calls, ['clear']);
  assert.equal(getTools().tool, 'select');
  assert.equal(runShortcut(key('q'), context()), false);
});

test('Delete takes the selection away and its default; Enter opens the editor on the selected text', () => {
  const c = context(['r']);
  const del = key('Delete');
  runShortcut(del, c);
  assert.deepEqual(c.calls, ['delete']);
  assert.equal(del.prevented, true);
  const t = context(['t']);
  const enter = key('Enter');
  runShortcut(enter, t);
  assert.equal(enter.prevented, true);
  assert.deepEqual(t.calls, [{ id: 't', x: 5, y: 6, text: 'hello', size: 30, color: undefined }]);
});

// Records from the daemon are checked where they arrive: what the page then
// holds has the types it declares, keeps what it does not read, and reads
// shapes that programs send in their looser forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseArrow, parseChat, parseDiff, parseMergeSources, parsePanel, parsePanelUpdate, parsePresence, parseShape, parseWelcome, patchShape,
} from '../../web/src/wire.ts';
import { wireOf } from '../../web/src/canvas/records.ts';

const base = { rotation: 0, opacity: 1 };

test('a shape is read from each of its wire forms', () => {
  const cases = [
    ['not an object', [1, 2], null],
    ['null', null, null],
    ['the kind names the type, geometry defaults',
      { kind: 'ellipse', props: { w: 10, h: 20 } },
      { kind: 'ellipse', id: 's', type: 'ellipse', x: 0, y: 0, ...base, props: { w: 10, h: 20 } }],
    ['"shape" or "type" when there is no kind, a rectangle when there is none',
      { shape: 'text', type: 'shape', x: 1, y: 2 },
      { shape: 'text', id: 's', type: 'text', x: 1, y: 2, ...base, props: {} }],
    ['a program\'s top-level style goes into props, where props do not say otherwise',
      { type: 'rect', w: 5, h: 6, color: '#f00', props: { h: 7 } },
      { id: 's', type: 'rect', w: 5, h: 6, color: '#f00', x: 0, y: 0, ...base, props: { w: 5, h: 7, color: '#f00' } }],
    ['a field of the wrong type is dropped, fields nobody reads are kept',
      { type: 'rect', x: 'left', props: { w: '12', color: 3, radius: 4, bindStart: false } },
      { id: 's', type: 'rect', x: 0, y: 0, ...base, props: { radius: 4 } }],
    ['a text that is not a string is the text it shows',
      { kind: 'text', text: 42 },
      { kind: 'text', id: 's', type: 'text', text: 42, x: 0, y: 0, ...base, props: { text: '42' } }],
    ['points that are not pairs of numbers are left out',
      { kind: 'draw', props: { points: [[0, 0], 'x', [1], [2, 3, 9], [4, 'y'], [5, 6]] } },
      { kind: 'draw', id: 's', type: 'draw', x: 0, y: 0, ...base, props: { points: [[0, 0], [2, 3], [5, 6]] } }],
  ];
  for (const [what, v, want] of cases) assert.deepEqual(parseShape('s', v), want, what);
});

test('a shape read back from its wire form is the same shape', () => {
  const r = parseShape('a', { kind: 'arrow', start: 'p', w: 3, props: { points: [[0, 0], [5, 5]], bindStart: 'p', label: 'to' } });
  assert.deepEqual(parseShape('a', wireOf(r)), r);
});

test('a diff becomes the records it puts, the new side of each update, and the ids it removes', () => {
  assert.equal(parseDiff('nope'), null);
  const d = parseDiff({
    added: { a: { kind: 'rect', x: 1 }, bad: 7 },
    updated: { b: [{ kind: 'rect', x: 2 }, { kind: 'rect', x: 3 }], c: { kind: 'ellipse' }, gone: [{ kind: 'rect' }, null] },
    removed: { d: true },
  });
  assert.deepEqual(d.put.map((r) => [r.id, r.type, r.x]), [['a', 'rect', 1], ['b', 'rect', 3], ['c', 'ellipse', 0]]);
  assert.deepEqual(d.removed, ['d']);
  assert.deepEqual(parseDiff({ added: [1], removed: 'x' }), { put: [], removed: [] });
});

test('an arrow message binds its ends and carries its style in props', () => {
  assert.equal(parseArrow({ type: 'arrow' }), null);
  const r = parseArrow({ type: 'arrow', id: 'x', start: 'a', end: 'b', color: '#0f0', size: 3, props: { label: 'old' }, label: 'new' });
  assert.equal(r.type, 'arrow');
  assert.deepEqual(r.props, { label: 'new', bindStart: 'a', bindEnd: 'b', color: '#0f0', size: 3 });
});

test('a shape update merges its props key by key and keeps the id and type', () => {
  const old = parseShape('s', { kind: 'rect', x: 1, props: { w: 10, h: 10, color: '#fff' } });
  const r = patchShape(old, { type: 'shape_update', id: 'other', x: 5, kind: 'ellipse', props: { h: 20 } });
  assert.equal(r.id, 's');
  assert.equal(r.type, 'ellipse');
  assert.equal(r.x, 5);
  assert.deepEqual(r.props, { w: 10, h: 20, color: '#fff' });
  assert.equal(old.x, 1, 'the record it started from is left alone');
});

test('a panel registration decodes its data and falls back to its props\' size', () => {
  assert.equal(parsePanel({ type: 'register' }), null);
  const p = parsePanel({ id: 's0:p', owner: 's0', label: ' Gauge ', props: { data: '{"value":3}', w: 300 }, x: 4 });
  assert.deepEqual(
    { id: p.id, owner: p.owner, name: p.name, component: p.component, data: p.data, box: [p.x, p.y, p.w, p.h], operable: p.operable, frameColor: p.frameColor },
    { id: 's0:p', owner: 's0', name: 'Gauge', component: 'React', data: { value: 3 }, box: [4, 0, 300, 160], operable: true, frameColor: null },
  );
  assert.deepEqual(parsePanel({ id: 'p', props: { data: '{broken' } }).data, {});
  assert.deepEqual(parsePanel({ id: 'p', props: { data: { on: true } }, operable: false }).data, { on: true });
  assert.equal(parsePanel({ id: 'p', operable: false }).operable, false);
});

test('a panel update keeps only well-typed fields, and a post even when it is null', () => {
  assert.equal(parsePanelUpdate(3), null);
  assert.deepEqual(parsePanelUpdate({ x: 1, y: 'no', w: null, operable: 0, data_patch: [], plot: { data: [] }, post: null }),
    { x: 1, plot: { data: [] }, post: null });
  assert.equal('post' in parsePanelUpdate({ x: 1 }), false);
});

test('session records get their declared types and keep the rest', () => {
  assert.deepEqual(parseChat({ type: 'chat', msgId: 4, name: 'Ann', color: '#f00', text: 'hi', ts: 9 }),
    { type: 'chat', msgId: 4, name: 'Ann', color: '#f00', text: 'hi', ts: 9 });
  assert.deepEqual(parseChat({ type: 'chat', text: 5 }), { type: 'chat', msgId: 0, name: '', color: '', text: '', ts: 0 });
  assert.deepEqual(parsePresence([{ id: 'v1', name: 'A', color: '#fff', device: 'desktop', role: null, extra: 1 }, null, 'x']),
    [{ id: 'v1', name: 'A', color: '#fff', device: 'desktop', role: null, extra: 1 }]);
  assert.deepEqual(parsePresence('nobody'), []);
  assert.deepEqual(parseMergeSources([{ label: 'b', sid: 's1', status: 'live', offset: [10, null], uri: 'ws://x' }, { sid: 's2' }]), [
    { label: 'b', sid: 's1', status: 'live', offset: [10, null], uri: 'ws://x' },
    { label: '', sid: 's2', status: 'offline', offset: [null, null], uri: '' },
  ]);
});

test('a welcome reads as the page uses it', () => {
  const w = parseWelcome({ type: 'welcome', runId: 12, auth: 1, mergeHost: null, hosting: 'x', view: [1], you: { id: 'v', name: 'N', color: '#000' } });
  assert.deepEqual(w, {
    auth: true, cursors: false, hosting: null, mergeHost: true, mergeServer: null, runId: '12', selfUrl: null,
    uiGraveyard: false, uiHosting: false, uiInspector: false, view: null, you: { id: 'v', name: 'N', color: '#000', role: null },
  });
  assert.equal(parseWelcome({ mergeHost: false }).mergeHost, false);
  assert.equal(parseWelcome({}).runId, '');
  assert.equal(parseWelcome({}).you, null);
});

// One's own canvas changes and their inversion: undo brings back exactly what
// was there, redo exactly what was done, and arrows bound to a removed shape
// are let go of and bound again.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { commit, invert, redo, undo } from '../../web/src/canvas/history.ts';
import { store } from '../../web/src/canvas/store.ts';
import { parseDiff } from '../../web/src/wire.ts';

const diff = (d) => ({ added: {}, updated: {}, removed: {}, ...d });
const rect = (x, y, extra = {}) => ({ kind: 'rect', x, y, props: { w: 100, h: 50 }, ...extra });

test('invert swaps added and removed and the two sides of each update', () => {
  const a = rect(0, 0), b = rect(10, 20), c = rect(30, 40);
  const cases = [
    ['nothing', diff({}), diff({})],
    ['an addition', diff({ added: { a } }), diff({ removed: { a } })],
    ['a removal', diff({ removed: { a } }), diff({ added: { a } })],
    ['an update', diff({ updated: { a: [a, b] } }), diff({ updated: { a: [b, a] } })],
    ['all at once', diff({ added: { a }, updated: { b: [b, c] }, removed: { c } }),
      diff({ removed: { a }, updated: { b: [c, b] }, added: { c } })],
    // Only a [before, after] pair has sides; any other value stays as it is.
    ['an update that is not a pair', diff({ updated: { a: b, t: [a, b, c], o: [a] } }),
      diff({ updated: { a: b, t: [a, b, c], o: [a] } })],
    ['an update to nothing and back', diff({ updated: { a: [null, a] } }), diff({ updated: { a: [a, null] } })],
  ];
  for (const [what, d, inverse] of cases) {
    const before = structuredClone(d);
    assert.deepEqual(invert(d), inverse, what);
    assert.deepEqual(invert(invert(d)), d, `${what}: inverting twice gives it back`);
    assert.deepEqual(d, before, `${what}: the diff itself is left alone`);
  }
});

// What the store holds, as records travel in a diff.
const snapshot = () => Object.fromEntries([...store.shapes.keys()].sort().map((id) => [id, store.wire(id)]));

beforeEach(() => {
  store.clearAll();
  // Undo whatever an earlier test left on the stack: the stacks are the page's.
  for (let i = 0; i < 300; i++) undo();
  store.clearAll();
});

test('undo and redo walk a sequence of changes back and forth exactly', () => {
  store.applyDiff(parseDiff(diff({ added: { keep: rect(0, 0), gone: rect(200, 0, { color: '#f00' }) } })));
  const states = [snapshot()];
  const steps = [
    diff({ added: { n1: rect(400, 0) } }),
    diff({ updated: { keep: [store.wire('keep'), rect(5, 5, { opacity: 0.5 })] } }),
    diff({ removed: { gone: store.wire('gone') } }),
    diff({ added: { n2: { kind: 'text', x: 1, y: 2, props: { text: 'hi' } } }, removed: { n1: rect(400, 0) } }),
  ];
  for (const d of steps) {
    commit(d);
    states.push(snapshot());
  }
  assert.notDeepEqual(states.at(-1), states[0]);
  for (let i = states.length - 2; i >= 0; i--) {
    undo();
    assert.deepEqual(snapshot(), states[i], `undone back to state ${i}`);
  }
  undo(); // nothing left to undo: nothing changes
  assert.deepEqual(snapshot(), states[0]);
  for (let i = 1; i < states.length; i++) {
    redo();
    assert.deepEqual(snapshot(), states[i], `redone up to state ${i}`);
  }
  redo(); // nothing left to redo
  assert.deepEqual(snapshot(), states.at(-1));
});

test('a new change after an undo forgets what could have been redone', () => {
  commit(diff({ added: { a: rect(0, 0) } }));
  undo();
  commit(diff({ added: { b: rect(1, 1) } }));
  redo();
  assert.deepEqual(Object.keys(snapshot()), ['b']);
});

test('an empty change is not a step of its own', () => {
  commit(diff({ added: { a: rect(0, 0) } }));
  commit(diff({}));
  undo();
  assert.deepEqual(snapshot(), {});
});

test('an arrow bound to a removed shape is let go where it is drawn, and undo binds it again', () => {
  store.applyDiff(parseDiff(diff({ added: {
    box: rect(0, 0),
    other: rect(400, 0),
    link: { kind: 'arrow', x: 0, y: 0, props: { points: [[0, 0], [100, 0]], bindStart: 'box', bindEnd: 'other' } },
  } })));
  const before = snapshot();
  const removal = diff({ removed: { box: store.wire('box') } });
  commit(removal);
  // The same step let go of the arrow's start and kept its end bound.
  assert.deepEqual(Object.keys(removal.updated), ['link']);
  const link = store.wire('link');
  assert.equal(link.props.bindStart, undefined);
  assert.equal(link.props.bindEnd, 'other');
  assert.equal(link.props.points.length, 2);
  assert.ok(link.props.points.flat().every(Number.isFinite), JSON.stringify(link.props.points));
  assert.equal(store.wire('box'), undefined);

  undo();
  assert.deepEqual(snapshot(), before);
  assert.equal(store.wire('link').props.bindStart, 'box');
  redo();
  assert.equal(store.wire('box'), undefined);
  assert.equal(store.wire('link').props.bindStart, undefined);
});

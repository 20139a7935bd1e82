// Two viewers: shapes drawn in one appear in the other; an arrow bound to
// two shapes follows them when one moves; undo takes a shape back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { drag, startTwoViewers, until } from './lib/env.mjs';

let fixture, a, b, watcher;
before(async () => {
  // The watcher sees every viewer's change as the "draw" diff that went out.
  fixture = await startTwoViewers();
  ({ a, b, watcher } = fixture);
});
after(async () => {
  await fixture?.close();
});

const shapeIds = (page, type) => page.evaluate((t) =>
  [...document.querySelectorAll(`.kv-svg [data-shape-id]`)].filter((e) => !t || e.tagName === t).map((e) => e.getAttribute('data-shape-id')), type);

// Each test draws its own shapes where no other test draws, and finds them
// as the one new shape of their kind: the tests run in any order.
const newShape = (page, type, known, what) => until(async () => {
  const fresh = (await shapeIds(page, type)).filter((id) => !known.includes(id));
  return fresh.length === 1 && fresh[0];
}, what);

// The end point of the arrow's line, in canvas units.
const arrowEnd = (page, id) => page.evaluate((i) => {
  const d = document.querySelector(`[data-shape-id="${CSS.escape(i)}"] .kv-arrow-line`).getAttribute('d');
  return d.match(/L(-?[\d.e]+) (-?[\d.e]+)/).slice(1).map(Number);
}, id);

test('a rectangle drawn in one page appears in the other', async () => {
  const known = await shapeIds(a.page, 'rect');
  await a.page.click('[data-tool="rect"]');
  await drag(a.page, [300, 300], [420, 380]);
  const id = await newShape(a.page, 'rect', known, 'the rectangle in page A');
  await until(async () => (await shapeIds(b.page, 'rect')).includes(id), 'the rectangle in page B');
  const geom = await b.page.evaluate((i) => {
    const r = document.querySelector(`[data-shape-id="${CSS.escape(i)}"]`);
    return ['width', 'height'].map((k) => Number(r.getAttribute(k)));
  }, id);
  assert.deepEqual(geom, [120, 80]);
});

test('an arrow bound to two shapes follows a moved shape in the other page', async () => {
  const [knownRects, knownEllipses, knownArrows] = await Promise.all(['rect', 'ellipse', 'g'].map((t) => shapeIds(b.page, t)));
  await a.page.click('[data-tool="rect"]');
  await drag(a.page, [300, 450], [420, 530]);
  const rectId = await newShape(b.page, 'rect', knownRects, 'the rectangle in page B');
  await a.page.click('[data-tool="ellipse"]');
  await drag(a.page, [700, 450], [800, 530]);
  const ellId = await newShape(b.page, 'ellipse', knownEllipses, 'the ellipse in page B');

  await a.page.click('[data-tool="arrow"]');
  await drag(a.page, [360, 490], [750, 490]);
  const arrowId = await newShape(b.page, 'g', knownArrows, 'the arrow in page B');
  const sent = await watcher.waitFor((m) => m.type === 'draw' && m.diff?.added?.[arrowId], 'the arrow diff');
  const rec = sent.diff.added[arrowId];
  assert.equal(rec.type, 'arrow');
  assert.deepEqual([rec.props.bindStart, rec.props.bindEnd], [rectId, ellId]);
  for (const k of ['x', 'y', 'rotation', 'opacity']) assert.equal(typeof rec[k], 'number', k);
  const before = await arrowEnd(b.page, arrowId);
  // The arrow ends on the ellipse's edge, not at the released pointer.
  assert.ok(Math.abs(before[0] - 700) < 2, `ends at the ellipse's left edge: ${before}`);

  // Move the ellipse down by 200 in page A; page B's arrow follows it.
  await a.page.click('[data-tool="select"]');
  await drag(a.page, [750, 490], [750, 690]);
  await until(async () => {
    const e = await arrowEnd(b.page, arrowId);
    return e[1] > before[1] + 100;
  }, 'the arrow to follow the ellipse in page B');
  // Others saw it move along the way, and the gesture ended with one update
  // [before, after] of the ellipse for the whole move.
  const moves = () => watcher.messages.filter((m) => m.type === 'draw' && Array.isArray(m.diff?.updated?.[ellId]));
  const whole = (m) => {
    const u = m.type === 'draw' && m.diff?.updated?.[ellId];
    return Array.isArray(u) && u[1].y - u[0].y === 200;
  };
  await watcher.waitFor(whole, 'the whole move');
  assert.ok(moves().length >= 2, 'live steps before the final update');
  for (const m of moves()) assert.deepEqual(Object.keys(m.diff.updated), [ellId]);
});

test('freehand strokes and text reach the other page', async () => {
  const strokes = () => b.page.locator('.kv-svg path[data-shape-id^="draw-"]').count();
  const known = await strokes();
  await a.page.click('[data-tool="draw"]');
  await a.page.mouse.move(900, 600);
  await a.page.mouse.down();
  for (let i = 1; i <= 10; i++) await a.page.mouse.move(900 + i * 12, 600 + (i % 2) * 15);
  await a.page.mouse.up();
  await until(async () => (await strokes()) === known + 1, 'the stroke in page B');

  await a.page.click('[data-tool="text"]');
  await a.page.mouse.click(1000, 700);
  await a.page.locator('.kv-text-editor').fill('Hello there');
  await a.page.keyboard.press('Enter');
  await b.page.locator('.kv-svg text[data-shape-id]', { hasText: 'Hello there' }).waitFor();
  const sent = await watcher.waitFor((m) => m.type === 'draw' && Object.values(m.diff?.added ?? {}).some((r) => r.type === 'text'), 'the text diff');
  const rec = Object.values(sent.diff.added).find((r) => r.type === 'text');
  assert.equal(rec.props.text, 'Hello there');
  assert.deepEqual([rec.x, rec.y], [1000, 700]);
});

test('undo takes one\'s own last change back everywhere', async () => {
  const count = (await shapeIds(b.page)).length;
  await a.page.click('[data-tool="rect"]');
  await drag(a.page, [300, 600], [360, 660]);
  await until(async () => (await shapeIds(b.page)).length === count + 1, 'the new shape in page B');
  await a.page.click('.kv-canvas', { position: { x: 1200, y: 800 } });
  await a.page.keyboard.press('Control+z');
  await until(async () => (await shapeIds(b.page)).length === count, 'the undone shape to leave page B');
  await a.page.keyboard.press('Control+Shift+z');
  await until(async () => (await shapeIds(b.page)).length === count + 1, 'the redone shape in page B');
});

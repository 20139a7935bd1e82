// Changing what is already drawn, seen from a second page: a text edited in
// place, arrows bound to turned shapes, and arrows whose target is deleted.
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

// Shapes drawn in the pages; programs' shapes (ids qualified with a colon) are left out.
const shapeIds = (page, tag) => page.evaluate((t) =>
  [...document.querySelectorAll('.kv-svg [data-shape-id]')].filter((e) => !t || e.tagName === t).map((e) => e.getAttribute('data-shape-id'))
    .filter((id) => !id.includes(':')), tag);

// Start and end of a line or arrow as drawn, in canvas units.
const ends = (page, id) => page.evaluate((i) => {
  const el = document.querySelector(`[data-shape-id="${CSS.escape(i)}"] .kv-arrow-line`)
    ?? document.querySelector(`[data-shape-id$=":${CSS.escape(i)}"] .kv-arrow-line`); // a program's id, qualified by the daemon
  const m = el?.getAttribute('d').match(/^M(\S+) (\S+) L(\S+) (\S+)$/);
  return m ? m.slice(1).map(Number) : null;
}, id);

const texts = (page) => page.locator('.kv-svg text[data-shape-id]').allTextContents();
const diffs = (pred) => watcher.messages.filter((m) => m.type === 'draw' && m.diff && pred(m.diff));
const addedWhere = (pred) => {
  for (const m of diffs(() => true)) for (const [id, r] of Object.entries(m.diff.added ?? {})) if (pred(r)) return id;
  return undefined;
};

test('a text is edited in place by double-click or Enter; others see the edit and undo takes it back', async () => {
  await a.page.keyboard.press('t');
  await a.page.mouse.click(200, 150);
  await a.page.locator('.kv-text-editor').fill('first words');
  await a.page.keyboard.press('Enter');
  await until(async () => (await texts(b.page)).includes('first words'), 'the text in page B');
  const [id] = await shapeIds(a.page, 'text');
  assert.equal(await a.page.evaluate(() => document.querySelector('[data-tool="select"]').getAttribute('aria-pressed')), 'true');

  // Double-click on the text opens it, with its words, where it is.
  const box = await a.page.locator(`[data-shape-id="${id}"]`).boundingBox();
  await a.page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
  const editor = a.page.locator('.kv-text-editor');
  await editor.waitFor();
  assert.equal(await editor.inputValue(), 'first words');
  const at = await editor.boundingBox();
  assert.ok(Math.abs(at.x - 200) < 2 && Math.abs(at.y - 150) < 2, `editor over the text: ${at.x},${at.y}`);
  await editor.fill('second words');
  await a.page.keyboard.press('Enter');
  await until(async () => (await texts(b.page)).join() === 'second words', 'the edit in page B');
  // One shape changed in place: an update of the same id, not a new shape.
  assert.deepEqual(await shapeIds(b.page, 'text'), [id]);
  const [upd] = await until(async () => { const l = diffs((d) => Array.isArray(d.updated?.[id])); return l.length && l; }, 'the edit diff');
  assert.deepEqual(upd.diff.updated[id].map((r) => r.props.text), ['first words', 'second words']);
  assert.deepEqual([Object.keys(upd.diff.added), Object.keys(upd.diff.removed)], [[], []]);

  await a.page.keyboard.press('Control+z');
  await until(async () => (await texts(b.page)).join() === 'first words', 'the undone edit in page B');

  // Enter on the selected text opens it too; Escape leaves it as it was.
  await a.page.mouse.click(box.x + 5, box.y + box.height / 2);
  await a.page.keyboard.press('Enter');
  await editor.waitFor();
  assert.equal(await editor.inputValue(), 'first words');
  // The caret waits after the words.
  await a.page.keyboard.type(', and more');
  await a.page.keyboard.press('Enter');
  await until(async () => (await texts(b.page)).join() === 'first words, and more', 'the second edit in page B');
  await a.page.keyboard.press('Enter');
  await editor.waitFor();
  await a.page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  // Opening and closing left no step behind: undo takes back the last edit.
  await a.page.keyboard.press('Control+z');
  await until(async () => (await texts(b.page)).join() === 'first words', 'the last edit undone in page B');
  assert.deepEqual(a.errors, []);
});

test('an arrow bound to a turned shape ends on its turned outline', async () => {
  // Each row: a shape centred at (cx, y) and an arrow from it to a plain box to
  // its right, so the arrow leaves the shape along +x; out is where it should
  // leave, measured from the centre.
  const cases = [
    { name: 'square at 45°', kind: 'rect', w: 100, h: 100, rotation: Math.PI / 4, out: 50 * Math.SQRT2 },
    { name: 'square at 0°', kind: 'rect', w: 100, h: 100, rotation: 0, out: 50 },
    { name: 'wide rectangle at 90°', kind: 'rect', w: 200, h: 60, rotation: Math.PI / 2, out: 30 },
    { name: 'wide ellipse at 90°', kind: 'ellipse', w: 200, h: 60, rotation: Math.PI / 2, out: 30 },
    { name: 'circle at 30°', kind: 'ellipse', w: 100, h: 100, rotation: Math.PI / 6, out: 50 },
    { name: 'ellipse at 60°', kind: 'ellipse', w: 200, h: 100, rotation: Math.PI / 3,
      // Along +x in the ellipse's own frame the direction is turned by -60°.
      out: 1 / Math.hypot(Math.cos(Math.PI / 3) / 100, Math.sin(Math.PI / 3) / 50) },
  ];
  const cx = 2300;
  cases.forEach((c, i) => {
    const y = 300 + i * 300;
    watcher.send({ type: 'shape', id: `t${i}`, kind: c.kind, x: cx - c.w / 2, y: y - c.h / 2, w: c.w, h: c.h, rotation: c.rotation });
    watcher.send({ type: 'shape', id: `f${i}`, kind: 'rect', x: cx + 400, y: y - 50, w: 100, h: 100 });
    watcher.send({ type: 'arrow', id: `a${i}`, start: `t${i}`, end: `f${i}` });
  });
  for (const [i, c] of cases.entries()) {
    const y = 300 + i * 300;
    const e = await until(() => ends(b.page, `a${i}`), `arrow ${c.name}`);
    const [x0, y0, x1, y1] = e;
    assert.ok(Math.abs(x0 - (cx + c.out)) < 0.5 && Math.abs(y0 - y) < 0.5, `${c.name}: starts at ${x0},${y0}, expected ${cx + c.out},${y}`);
    assert.ok(Math.abs(x1 - (cx + 400)) < 0.5 && Math.abs(y1 - y) < 0.5, `${c.name}: ends at ${x1},${y1}`);
  }
});

test('deleting an arrow\'s target leaves the arrow free where it was, on both pages; undo binds it again', async () => {
  await a.page.keyboard.press('r');
  await drag(a.page, [200, 400], [300, 480]);
  await a.page.keyboard.press('o');
  await drag(a.page, [600, 400], [700, 480]);
  await until(async () => (await shapeIds(b.page, 'ellipse')).length === 1, 'the ellipse in page B');
  const [rect] = (await shapeIds(a.page, 'rect'));
  const [ell] = await shapeIds(a.page, 'ellipse');
  await a.page.keyboard.press('a');
  await drag(a.page, [250, 440], [650, 440]);
  const arrow = await until(async () => (await shapeIds(b.page, 'g'))[0], 'the arrow in page B');
  const bound = await until(async () => ends(b.page, arrow), 'the arrow drawn in page B');
  assert.ok(Math.abs(bound[2] - 600) < 0.5, `ends on the ellipse: ${bound}`);

  // Delete the ellipse: the arrow stays, its end where it was, bound at its start only.
  await a.page.mouse.click(660, 460);
  await a.page.keyboard.press('Delete');
  await until(async () => (await shapeIds(b.page, 'ellipse')).length === 0, 'the ellipse gone from page B');
  assert.deepEqual(await ends(b.page, arrow), bound);
  const [del] = await until(async () => { const l = diffs((d) => d.removed?.[ell]); return l.length && l; }, 'the deletion diff');
  assert.deepEqual(Object.keys(del.diff.removed), [ell]);
  const [was, now] = del.diff.updated[arrow];
  assert.equal(was.props.bindEnd, ell);
  assert.equal(now.props.bindEnd, undefined);
  assert.equal(now.props.bindStart, rect);
  const last = now.props.points.at(-1);
  assert.deepEqual([now.x + last[0], now.y + last[1]].map(Math.round), [600, 440]);
  // The start still follows its rectangle.
  await a.page.keyboard.press('v');
  await drag(a.page, [220, 420], [220, 620]);
  await until(async () => (await ends(b.page, arrow))[1] > bound[1] + 100, 'the start to follow the rectangle');
  assert.deepEqual((await ends(b.page, arrow)).slice(2), bound.slice(2));

  // Undoing the move and the deletion brings the ellipse back with the arrow on it.
  await a.page.keyboard.press('Control+z');
  await a.page.keyboard.press('Control+z');
  await until(async () => (await shapeIds(b.page, 'ellipse')).length === 1, 'the ellipse back in page B');
  // The first diff adding the ellipse drew it; the second is the undo.
  const [, undone] = await until(async () => { const l = diffs((d) => d.added?.[ell]); return l.length === 2 && l; }, 'the undo diff');
  assert.equal(undone.diff.updated[arrow][1].props.bindEnd, ell);
  assert.deepEqual(await ends(b.page, arrow), bound);
});

test('undoing the shape an arrow from another page is bound to frees that arrow too', async () => {
  await a.page.keyboard.press('r');
  await drag(a.page, [900, 200], [1000, 260]);
  const target = await until(() => addedWhere((r) => r.type === 'rect' && r.x === 900), 'the rectangle\'s diff');
  await until(async () => (await shapeIds(b.page)).includes(target), 'the rectangle in page B');
  await b.page.keyboard.press('a');
  await drag(b.page, [1200, 230], [950, 230]);
  const arrow = await until(() => addedWhere((r) => r.type === 'arrow' && r.props?.bindEnd === target), 'page B\'s arrow bound to it');
  const bound = await until(async () => ends(a.page, arrow), 'the arrow in page A');
  assert.ok(Math.abs(bound[2] - 1000) < 0.5, `ends on the rectangle's right edge: ${bound}`);

  await a.page.keyboard.press('Control+z');
  await until(async () => !(await shapeIds(b.page)).includes(target), 'the rectangle gone from page B');
  const [rel] = await until(async () => { const l = diffs((d) => d.removed?.[target]); return l.length && l; }, 'the undo diff');
  assert.equal(rel.diff.updated[arrow][1].props.bindEnd, undefined);
  assert.deepEqual(await ends(b.page, arrow), bound);
  // Redo brings the rectangle back and binds the arrow to it again.
  await a.page.keyboard.press('Control+Shift+z');
  // The second diff that adds it (an empty list would end the wait at once).
  const [redone] = await until(async () => { const l = diffs((d) => d.added?.[target]).slice(1); return l.length && l; }, 'the redo');
  assert.equal(redone.diff.updated[arrow][1].props.bindEnd, target);
});

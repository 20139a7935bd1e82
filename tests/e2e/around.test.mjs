// Around the canvas: chat and renaming between two pages, the graveyard with
// restore, the inspector action, image and snapshot answers, and a reload
// when the daemon restarts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, startDaemon, openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, a, b, src, templates;
before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('helper'));
  a = await openCanvas(browser, daemon.base);
  b = await openCanvas(browser, daemon.base);
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// A panel is found by its id; what it shows is inside its source's frame.
async function panelShowing(page, id, text) {
  await panelContent(page, id).getByText(text).waitFor();
  return page.locator(`[data-panel-id$=":${id}"]`);
}

test('chat reaches the other page, and a new name shows in presence and chat', async () => {
  await a.page.click('.kv-me');
  await a.page.locator('.kv-name-input').fill('  Ada  ');
  await a.page.keyboard.press('Enter');
  await until(async () => (await b.page.locator('.kv-avatar[title^="Ada"]').count()) === 1, 'Ada in page B\'s presence');

  await a.page.click('button[data-open="chat"]');
  await a.page.getByLabel('Message').fill('  hello, canvas  ');
  await a.page.keyboard.press('Enter');
  await b.page.click('button[data-open="chat"]');
  const line = b.page.locator('.kv-chat-line', { hasText: 'hello, canvas' });
  await line.waitFor();
  assert.equal(await line.locator('.kv-chat-who').innerText(), 'Ada');
  // Blank messages are not sent: the next message, sent after the blank
  // one, is the next line page B gets.
  await a.page.getByLabel('Message').fill('   ');
  await a.page.keyboard.press('Enter');
  await a.page.getByLabel('Message').fill('after the blank one');
  await a.page.keyboard.press('Enter');
  await b.page.locator('.kv-chat-line', { hasText: 'after the blank one' }).waitFor();
  assert.equal(await b.page.locator('.kv-chat-line').count(), 2);
  const bodies = await b.page.locator('.kv-chat-line .kv-chat-body').allInnerTexts();
  assert.deepEqual(bodies.map((t) => t.trim()), ['hello, canvas', 'after the blank one']);
});

test('deleting a panel sends it to the graveyard; restoring brings it back', async () => {
  src.register('keep', templates.label, { x: 100, y: 200, data: { text: 'keep me' } });
  const p = await panelShowing(a.page, 'keep', 'keep me');
  // Over the panel's content (in its source's frame) its title bar shows.
  await panelContent(a.page, 'keep').hover();
  await p.locator('.kv-panel-close').click();
  const g = await src.waitFor((m) => m.type === 'graveyard', 'the graveyard message');
  assert.equal(g.id, 'keep');

  // The owner takes it off the canvas and lists it; the deleted list offers it back.
  src.send({ type: 'serve_config', uiGraveyard: true });
  src.send({ type: 'remove', id: 'keep' });
  src.send({ type: 'graveyard_update', items: [{ id: 'keep', label: 'keep me', component: 'React' }] });
  await a.page.click('button[data-open="graveyard"]');
  const row = a.page.locator('.kv-grave-list li', { hasText: 'keep me' });
  await row.waitFor();
  await row.getByRole('button', { name: 'Restore' }).click();
  const r = await src.waitFor((m) => m.type === 'restore', 'the restore message');
  assert.equal(r.id, 'keep');
  src.send({ type: 'graveyard_update', items: [] });
  await until(async () => (await a.page.locator('.kv-grave-list li').count()) === 0, 'an empty graveyard');
});

test('the inspector action reaches the sources when the inspector is on', async () => {
  assert.equal(await a.page.getByRole('button', { name: 'Inspector' }).count(), 0);
  src.send({ type: 'serve_config', uiInspector: true });
  await a.page.getByRole('button', { name: 'Inspector' }).click();
  const m = await src.waitFor((x) => x.type === 'ui' && x.action === 'toggle_inspector', 'the inspector action');
  assert.equal(typeof m.center?.x, 'number');
  assert.equal(typeof m.center?.y, 'number');
});

test('get_image and get_snapshot are answered with PNG images', async () => {
  src.register('pic', templates.label, { x: 500, y: 200, data: { text: 'snap me' } });
  const pid = await (await panelShowing(a.page, 'pic', 'snap me')).getAttribute('data-panel-id');
  src.send({ type: 'get_image', reqId: 'img1', shapeIds: [] });
  const img = await src.waitFor((m) => m.type === 'image' && m.reqId === 'img1', 'an image answer', 20000);
  assert.match(img.data, /^data:image\/png;base64,[A-Za-z0-9+/]{100,}/);
  src.send({ type: 'get_snapshot', reqId: 'snap1', panelIds: [pid] });
  const snap = await src.waitFor((m) => m.type === 'snapshot' && m.reqId === 'snap1', 'a snapshot answer', 20000);
  assert.deepEqual(Object.keys(snap.images), [pid]);
  const png = Buffer.from(snap.images[pid].split(',')[1], 'base64');
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
});

test('moving and resizing a panel sends "layout"; other pages follow', async () => {
  src.register('mover', templates.label, { x: 200, y: 500, data: { text: 'drag me' } });
  const p = await panelShowing(a.page, 'mover', 'drag me');
  await panelContent(a.page, 'mover').hover();
  const bar = await p.locator('.kv-panel-bar').boundingBox();
  await a.page.mouse.move(bar.x + 30, bar.y + 10);
  await a.page.mouse.down();
  await a.page.mouse.move(bar.x + 80, bar.y + 40, { steps: 5 });
  await a.page.mouse.move(bar.x + 130, bar.y + 70, { steps: 5 });
  await a.page.mouse.up();
  const z = Number(await a.page.locator('.kv-canvas').getAttribute('data-zoom'));
  const moved = await src.waitFor((m) => m.type === 'layout' && m.id === 'mover' && 'x' in m, 'the move layout');
  assert.deepEqual([moved.x, moved.y], [200 + Math.round(100 / z), 500 + Math.round(60 / z)]);
  const other = await panelShowing(b.page, 'mover', 'drag me');
  await until(async () => (await other.getAttribute('style')).includes(`translate(${moved.x}px, ${moved.y}px)`), 'page B to follow the move');

  const grip = await p.locator('.kv-panel-resize').boundingBox();
  await a.page.mouse.move(grip.x + 5, grip.y + 5);
  await a.page.mouse.down();
  await a.page.mouse.move(grip.x + 45, grip.y + 35, { steps: 5 });
  await a.page.mouse.up();
  const sized = await src.waitFor((m) => m.type === 'layout' && m.id === 'mover' && 'w' in m, 'the resize layout');
  assert.deepEqual([sized.w, sized.h], [240 + Math.round(40 / z), 84 + Math.round(30 / z)]);
});

test('a source\'s shapes, arrows, updates and removals are applied live', async () => {
  src.send({ type: 'shape', id: 'box', kind: 'rect', x: 600, y: 600, w: 80, h: 50, color: '#f87171' });
  src.send({ type: 'shape', id: 'disc', kind: 'ellipse', x: 900, y: 600, w: 60, h: 60 });
  src.send({ type: 'arrow', id: 'link', start: 'box', end: 'disc' });
  const rect = b.page.locator('rect[data-shape-id$=":box"]');
  await rect.waitFor();
  assert.equal(await rect.getAttribute('stroke'), '#f87171');
  const ends = async () => (await b.page.locator('[data-shape-id$=":link"] .kv-arrow-line').getAttribute('d'))
    .match(/^M(\S+) (\S+) L(\S+) (\S+)$/).slice(1).map(Number);
  await until(async () => (await b.page.locator('[data-shape-id$=":link"]').count()) === 1, 'the arrow');
  // From the box's right edge to the disc's left edge.
  const [x0, , x1, y1] = await ends();
  assert.ok(Math.abs(x0 - 680) < 1 && Math.abs(x1 - 900) < 1 && y1 < 700, String(await ends()));
  src.send({ type: 'shape_update', id: 'disc', y: 800 });
  await until(async () => (await ends())[3] > 790, 'the arrow to follow the moved disc');
  src.send({ type: 'remove', id: 'box' });
  await until(async () => (await rect.count()) === 0, 'the removed box');
});

test('the page reloads when the daemon comes back as a new run', async () => {
  const port = daemon.port;
  const reloaded = a.page.waitForEvent('load', { timeout: 30000 });
  await daemon.stop();
  await a.page.locator('.kv-conn[data-conn="offline"]').waitFor();
  daemon = await startDaemon({ port });
  await reloaded;
  await a.page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
});

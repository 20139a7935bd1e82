// The host canvas is bounded: once it is full, a shape drawn in the page is
// refused by the daemon, taken off the page again, and the page says why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket, drag, launchBrowser, openCanvas, startDaemon, until } from './lib/env.mjs';

const LIMIT = 64 * 1024 * 1024;
let daemon, browser, a, b, filler;

// A viewer of its own that fills the canvas up to a few bytes below its bound
// with four large records, far from where the test draws.
async function fillCanvas(base) {
  const ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const record = (id, pad) => ({ id, pad: 'x'.repeat(pad), props: { h: 10, w: 10 }, type: 'rect', x: -5000, y: -5000 });
  // What one record takes on the canvas: its id quoted, a colon, the record, a comma.
  const size = (id, pad) => id.length + 4 + JSON.stringify(record(id, pad)).length;
  const target = LIMIT - 40;
  const added = {};
  let left = target;
  for (let i = 0; i < 4; i++) {
    const id = `fill${i}`;
    const pad = i < 3 ? Math.floor(target / 4) : left - size(id, 0);
    added[id] = record(id, pad);
    left -= size(id, pad);
  }
  assert.equal(left, 0);
  ws.send(JSON.stringify({ type: 'draw', diff: { added, updated: {}, removed: {} } }));
  return ws;
}

const rects = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.kv-svg rect[data-shape-id]')].map((e) => e.getAttribute('data-shape-id')).filter((id) => !id.startsWith('fill')));

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  a = await openCanvas(browser, daemon.base);
  b = await openCanvas(browser, daemon.base);
  filler = await fillCanvas(daemon.base);
  // Both pages have the filler's records.
  for (const p of [a, b])
    await until(() => p.page.evaluate(() => !!document.querySelector('[data-shape-id="fill3"]')), 'the full canvas', 30000);
});
after(async () => {
  filler?.close();
  await browser?.close();
  await daemon?.stop();
});

test('a shape drawn on a full canvas is taken back, with a notice', async () => {
  await a.page.click('[data-tool="rect"]');
  await drag(a.page, [300, 300], [420, 380]);
  // Drawn at once in the page, then taken back when the daemon refuses it.
  const notice = a.page.getByTestId('notice');
  await notice.waitFor({ timeout: 10000 });
  assert.equal(await notice.textContent(), 'The canvas is full: your drawing was not kept.');
  await until(async () => (await rects(a.page)).length === 0, 'the refused rectangle to leave page A');
  assert.deepEqual(await rects(b.page), [], 'page B never got it');
  assert.deepEqual(a.errors, []);

  // Room again: the next one is kept and shared, and the notice goes in time.
  filler.send(JSON.stringify({ type: 'draw', diff: { added: {}, updated: {}, removed: { fill0: {} } } }));
  await until(() => b.page.evaluate(() => !document.querySelector('[data-shape-id="fill0"]')), 'the freed room');
  await a.page.click('[data-tool="rect"]');
  await drag(a.page, [500, 300], [620, 380]);
  const id = await until(async () => (await rects(a.page))[0], 'the second rectangle in page A');
  // Page B shows the one it was sent after the refused one, and only it: the
  // refused one would have come first.
  await until(async () => (await rects(b.page)).includes(id), 'the second rectangle in page B');
  assert.deepEqual(await rects(b.page), [id], 'page B never got the refused one');
  // Accepted (page B has it), so no refusal comes to take it back from page A.
  assert.deepEqual(await rects(a.page), [id]);
  await notice.waitFor({ state: 'detached', timeout: 10000 });
});

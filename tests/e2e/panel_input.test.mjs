// Gestures that start over panels are the canvas's: the wheel pans and
// Ctrl+wheel zooms over every kind of panel (unless the content under the
// pointer can still scroll), a middle-button drag pans every time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, panelFrameElement, openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, page, cdp, templates;

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVQI12P8z8DwnwEIGBkZGRgYAAAdBQH/3y8rGQAAAABJRU5ErkJggg==';
const rows = Array.from({ length: 80 }, (_, i) => [`row ${i}`, i]);
// name, template, where, data, props over the template's, kind of frame, what shows it is drawn
const PANELS = [
  ['plot', 'plot', [0, 150], {}, {}, 'React', '.js-plotly-plot'],
  ['table', 'table', [350, 150], {}, {}, 'React', 'table'],
  ['button', 'button', [700, 150], { text: 'Press' }, {}, 'React', 'button'],
  ['markdown', 'markdown', [1000, 150], { html: '<p>some text</p>' }, { autoH: false, h: 200 }, 'React', 'p'],
  ['image', 'image', [0, 420], { src: PNG }, { autoH: false, h: 200 }, 'React', 'img'],
  ['custom', 'custom', [350, 420], {}, {}, 'Custom', 'h3'],
  ['long', 'table', [750, 420], { rows, cols: ['name', 'n'], numeric: [false, true] }, { autoH: false, h: 220 }, 'React', 'table'],
];

before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('input'));
  for (const [id, t, [x, y], data, props] of PANELS)
    src.register(id, { ...templates[t], props: { ...templates[t].props, ...props } }, { x, y, data });
  ({ page } = await openCanvas(browser, daemon.base));
  cdp = await page.context().newCDPSession(page);
  for (const [id, , , , , kind, sel] of PANELS) await panelContent(page, id, kind).locator(sel).first().waitFor({ timeout: 20000 });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

async function camera() {
  const t = await page.locator('.kv-world').evaluate((e) => e.style.transform);
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  assert.ok(m, t);
  const [x, y, z] = m.slice(1).map(Number);
  return { x, y, z };
}
// What a frame hands back reaches the page a moment later: the camera once it rests.
async function settled() {
  let last = await camera();
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 60));
    const c = await camera();
    if (c.x === last.x && c.y === last.y && c.z === last.z) return c;
    last = c;
  }
  return last;
}
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);
const wheel = (x, y, deltaX, deltaY, ctrl = false) =>
  cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX, deltaY, modifiers: ctrl ? 2 : 0 });
// Home, and every frame taking the pointer again (a zoom lets it through while it goes on).
async function home() {
  await page.keyboard.press('Shift+Digit0');
  await until(async () => (await page.locator('iframe.kv-source-frame').evaluateAll((fs) => fs.every((f) => getComputedStyle(f).pointerEvents === 'auto'))), 'the frames at rest');
}
// On whole pixels, as a mouse is.
async function centreOf(id) {
  const b = await page.locator(`[data-panel-id$=":${id}"] .kv-panel-body`).boundingBox();
  return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];
}
// What lies under a point of the page: the frame a panel's content is in, or the page's own element.
const hitAt = (x, y) => page.evaluate(([x, y]) => {
  const el = document.elementFromPoint(x, y);
  return el?.tagName === 'IFRAME' ? 'frame' : el?.className ?? '';
}, [x, y]);

test('the wheel pans and Ctrl+wheel zooms over every kind of panel as over the empty canvas', async () => {
  await home();
  const empty = [1300, 500];
  assert.match(await hitAt(...empty), /kv-canvas/);
  const c0 = await camera();
  await wheel(...empty, 30, 100);
  const c1 = await settled();
  const pan = [c1.x - c0.x, c1.y - c0.y];
  assert.deepEqual(pan, [-30, -100], 'over the empty canvas');

  for (const [id] of PANELS.filter(([id]) => id !== 'long')) {
    await home();
    const at = await centreOf(id);
    assert.equal(await hitAt(...at), 'frame', `${id}: the pointer is over the panel's frame`);
    const a = await camera();
    await wheel(...at, 30, 100);
    const b = await settled();
    assert.deepEqual([b.x - a.x, b.y - a.y, b.z], [...pan, a.z], `${id}: the wheel pans as over the empty canvas`);

    // Ctrl+wheel zooms about the pointer, as a notch does over the empty canvas.
    const at2 = await centreOf(id);
    const under = [(at2[0] - b.x) / b.z, (at2[1] - b.y) / b.z];
    await wheel(...at2, 0, -100, true);
    const c = await settled();
    near(c.z / b.z, Math.exp(0.2), 1e-4, `${id}: Ctrl+wheel zooms`);
    near((at2[0] - c.x) / c.z, under[0], 0.05, `${id}: the point under the pointer stays (x)`);
    near((at2[1] - c.y) / c.z, under[1], 0.05, `${id}: the point under the pointer stays (y)`);
  }
  assert.equal(src.messages.filter((m) => m.type === 'layout' || m.type === 'input').length, 0, 'no panel moved or was used');
});

test('a table\'s rows take the wheel while they can scroll, then the canvas pans', async () => {
  await home();
  const scroller = panelContent(page, 'long').locator('.kv-table-scroll');
  const scrollTop = () => scroller.evaluate((e) => e.scrollTop);
  await scroller.evaluate((e) => { e.scrollTop = 0; });
  const at = await centreOf('long');
  const c0 = await camera();

  // Up at the top: nothing to scroll that way, so the canvas pans.
  await wheel(...at, 0, -50);
  const c1 = await settled();
  assert.deepEqual([c1.x - c0.x, c1.y - c0.y], [0, 50], 'at the top the wheel up pans');
  assert.equal(await scrollTop(), 0);

  // Down: the rows scroll and the canvas stays.
  const at1 = await centreOf('long');
  await wheel(...at1, 0, 100);
  await until(async () => (await scrollTop()) > 0, 'the rows scrolled');
  assert.deepEqual(await settled(), c1, 'the canvas stayed while the rows scrolled');

  // At the bottom the rows cannot go on: the wheel pans the canvas again.
  await scroller.evaluate((e) => { e.scrollTop = e.scrollHeight; });
  await wheel(...at1, 0, 100);
  const c2 = await settled();
  assert.deepEqual([c2.x - c1.x, c2.y - c1.y], [0, -100], 'at the bottom the wheel down pans');

  // Ctrl+wheel over the rows zooms the canvas.
  await home();
  const at2 = await centreOf('long');
  await scroller.evaluate((e) => { e.scrollTop = 100; });
  const z0 = (await camera()).z;
  await wheel(...at2, 0, -100, true);
  near((await settled()).z / z0, Math.exp(0.2), 1e-4, 'Ctrl+wheel over the rows zooms');
  assert.equal(await scrollTop(), 100, 'and does not scroll them');
});

test('a middle-button drag that starts over a panel pans, every time', async () => {
  const kinds = PANELS.map(([id]) => id);
  for (let i = 0; i < 14; i++) {
    const id = kinds[i % kinds.length];
    await home();
    const [x, y] = await centreOf(id);
    const a = await camera();
    const dx = 40 + 10 * i, dy = 90 - 7 * i;
    await page.mouse.move(x, y);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
    await page.mouse.move(x + dx, y + dy, { steps: 4 });
    await page.mouse.up({ button: 'middle' });
    const b = await settled();
    assert.deepEqual([b.x - a.x, b.y - a.y, b.z], [dx, dy, a.z], `try ${i + 1}, over ${id}`);
  }
  assert.equal(src.messages.filter((m) => m.type === 'layout' || m.type === 'input').length, 0, 'no panel moved or was used');
});

test('a frame\'s wheel with numbers out of bounds moves nothing', async () => {
  await home();
  const c0 = await camera();
  const frame = panelFrameElement(page, 'button');
  const body = page.frameLocator(`iframe.kv-source-frame[data-panels*=":button "]`).locator('body');
  await frame.waitFor();
  // Posted from inside the shared frame through its own bridge.
  for (const m of [{ dx: 0, dy: 1e300, mode: 0 }, { dx: NaN, dy: 10, mode: 0 }, { dx: 0, dy: 10, mode: 7 }, { dx: 0, dy: 10, mode: 0, x: Infinity }])
    await body.evaluate((b, m) => window.__kvHost.post({ op: 'wheel', x: 5, y: 5, ...m }), m);
  assert.deepEqual(await settled(), c0);
});

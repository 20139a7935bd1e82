// Touch on a phone: panels move only by their title bar, a pinch anywhere
// (over panels too) zooms the canvas and never the page, the pen draws after
// any number of pinches, and the toolbar's controls fit a finger.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';
import { touchScreen, spread } from './lib/touch.mjs';

let daemon, browser, src, templates, desk, phone, ctx, touch, fingers, gesture;
const PHONE = { width: 360, height: 800 };

before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('touch'));
  src.register('plot', { ...templates.plot, props: { ...templates.plot.props, w: 300, h: 200 } }, { x: 0, y: 0 });
  src.register('knob', templates.button, { x: 0, y: 280, data: { text: 'Press' } });
  src.register('sheet', { ...templates.custom, props: { ...templates.custom.props, w: 300, h: 160, html: '<p id="t">custom</p>' } }, { x: 0, y: 420 });
  // A second viewer at a desk sees where the panels are.
  ({ page: desk } = await openCanvas(browser, daemon.base));
  ctx = await browser.newContext({ viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  ({ page: phone } = await openCanvas(browser, daemon.base, { context: ctx }));
  touch = await ctx.newCDPSession(phone);
  ({ fingers, gesture } = touchScreen(touch));
  await panelContent(phone, 'plot').locator('.js-plotly-plot').waitFor({ timeout: 20000 });
  await panelContent(phone, 'knob').locator('button').waitFor();
  await panelContent(phone, 'sheet', 'Custom').locator('#t').waitFor();
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});


async function camera(p) {
  const t = await p.locator('.kv-world').evaluate((e) => e.style.transform);
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  assert.ok(m, t);
  const [x, y, z] = m.slice(1).map(Number);
  return { x, y, z };
}
async function settled(p) {
  let last = await camera(p);
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 60));
    const c = await camera(p);
    if (c.x === last.x && c.y === last.y && c.z === last.z) return c;
    last = c;
  }
  return last;
}
// The panels' places as the store keeps them, through their boxes on the canvas.
const places = (p) => p.locator('.kv-panel').evaluateAll((els) => els.map((e) => [e.getAttribute('data-panel-id'), e.style.transform]).sort());
const layouts = () => src.messages.filter((m) => m.type === 'layout').length;
const strokes = () => src.messages.filter((m) => m.type === 'draw' && Object.values(m.diff?.added ?? {}).some((r) => r.type === 'draw')).length;
const body = async (id, fx = 0.5, fy = 0.5) => {
  const b = await phone.locator(`[data-panel-id$=":${id}"] .kv-panel-body`).boundingBox();
  return [b.x + b.width * fx, b.y + b.height * fy];
};
const scale = () => phone.evaluate(() => window.visualViewport.scale);
async function home() {
  await phone.keyboard.press('Shift+Digit0');
  await until(async () => (await phone.locator('iframe.kv-source-frame').evaluateAll((fs) => fs.every((f) => getComputedStyle(f).pointerEvents === 'auto'))), 'the frames at rest');
}

test('a one-finger drag on a panel\'s body moves no panel; its title bar does', async () => {
  await phone.locator('[data-tool="select"]').tap();
  await home();
  const deskBefore = await places(desk), n = layouts();
  for (const [id, fx, fy] of [['plot', 0.5, 0.5], ['knob', 0.2, 0.5], ['sheet', 0.5, 0.6], ['plot', 0.1, 0.9]]) {
    const from = await body(id, fx, fy);
    await gesture([from], [[from[0] + 60, from[1] + 80]]);
    await settled(phone);
  }
  // The title bar moves its panel, for everyone; that move is the only one
  // sent. A pinch over a panel's frame first, after which the browser may
  // hand that frame every touch: the bar still takes the finger.
  await gesture(...spread(await body('plot', 0.3, 0.4), await body('plot', 0.7, 0.6), 1.2));
  await home();
  const box = await phone.locator('[data-panel-id$=":knob"]').boundingBox();
  const z = (await camera(phone)).z;
  const bar = [box.x + box.width / 2, box.y - 12 * z];
  await gesture([bar], [[bar[0] + 40, bar[1] + 30]]);
  const lay = await src.waitFor((m) => m.type === 'layout' && m.id === 'knob', 'the move');
  assert.deepEqual([lay.x, lay.y], [Math.round(40 / z), 280 + Math.round(30 / z)]);
  assert.equal(layouts() - n, 1, 'no drag on a body moved its panel');
  const moved = deskBefore.map(([id, t]) => [id, id.endsWith(':knob') ? t.replace('280px', `${lay.y}px`).replace('(0px', `(${lay.x}px`) : t]);
  await until(async () => (await places(desk)).join() === moved.join(), 'the move seen at the desk, and nothing else');
  src.send({ type: 'update', id: 'knob', payload: { x: 0, y: 280 } });
  await until(async () => (await places(desk)).join() === deskBefore.join(), 'the panel back');
});

test('a pinch over panels zooms the canvas, not the page, and moves no panel', async () => {
  await home();
  const deskBefore = await places(desk), n = layouts(), s0 = strokes();
  const cases = [
    ['both fingers on one panel', () => Promise.all([body('plot', 0.3, 0.4), body('plot', 0.7, 0.6)]), 1.6],
    ['on two panels', () => Promise.all([body('plot', 0.5, 0.8), body('knob', 0.5, 0.5)]), 0.7],
    ['on a Custom panel and the canvas', () => Promise.all([body('sheet', 0.5, 0.5), Promise.resolve([340, 560])]), 1.4],
    ['one on a title bar', async () => {
      const box = await phone.locator('[data-panel-id$=":knob"]').boundingBox();
      return [[box.x + box.width / 2, box.y - 10], await body('plot', 0.5, 0.5)];
    }, 0.8],
  ];
  for (const [how, where, k] of cases) {
    for (let round = 0; round < 2; round++) {
      await home();
      const [a, b] = await where();
      const c0 = await camera(phone);
      await gesture(...spread(a, b, k));
      const c1 = await settled(phone);
      assert.ok(Math.abs(c1.z / c0.z - k) < 0.02 * k, `${how}: the canvas zoomed ${c1.z / c0.z}, not ${k}`);
      assert.equal(await scale(), 1, `${how}: the page itself was not zoomed`);
    }
  }
  assert.equal(layouts() - n, 0, 'no layout sent');
  assert.deepEqual(await places(desk), deskBefore, 'every panel where it was');
  assert.equal(strokes(), s0, 'no stroke');
});

test('after pinches the pen draws the next stroke, and a pinch in draw mode leaves none', async () => {
  await home();
  await phone.locator('[data-tool="draw"]').tap();
  for (let i = 0; i < 3; i++) {
    // Pinches over panels and over the canvas, in draw mode...
    const [a, b] = i % 2 ? [await body('plot', 0.3, 0.5), await body('knob', 0.5, 0.5)] : [[318, 260], [352, 430]];
    const s0 = strokes();
    await gesture(...spread(a, b, 1.3));
    await settled(phone);
    assert.equal(await scale(), 1);
    // ...then one finger on the empty canvas draws, and it is the only stroke since.
    await home();
    await gesture([[320, 300 + 20 * i]], [[350, 450]]);
    await until(() => strokes() > s0, `the stroke after pinch ${i + 1}`);
    assert.equal(strokes(), s0 + 1, `pinch ${i + 1} left no stroke of its own`);
  }
  await phone.locator('[data-tool="select"]').tap();
});

test('a touch a frame is handed by mistake draws; one the frame makes up does nothing', async () => {
  // Read through the protocol with no user gesture, which the test's other
  // reads would give the page.
  const quiet = async (expression) => (await touch.send('Runtime.evaluate', { expression, returnByValue: true })).result.value;
  const lapsed = () => until(() => quiet('!navigator.userActivation.isActive'), 'the last gesture long past', 15000);
  await home();
  await phone.locator('[data-tool="draw"]').tap();
  // Two fingers over the plot: later touches may all go to its frame.
  await gesture(...spread(await body('plot', 0.3, 0.4), await body('plot', 0.7, 0.6), 1.2));
  await home();
  const s0 = strokes(), n = layouts();
  await lapsed();
  await gesture([[320, 300]], [[350, 420]]);
  await until(() => strokes() === s0 + 1, 'the stroke of a real finger');

  // Stray fingers made up inside the plot's frame, posted through its own
  // bridge once the page holds no user activation: one on the empty canvas,
  // one on a title bar, each pressed, moved and lifted.
  await quiet(`window.__ups = []; addEventListener('message', (e) => {
    if (e.data && e.data.op === 'pointer' && e.data.stray && e.data.phase === 'up') window.__ups.push(navigator.userActivation.isActive);
  })`);
  const box = await phone.locator('[data-panel-id$=":knob"]').boundingBox();
  const fr = await phone.locator('iframe.kv-source-frame[data-panels*=":plot "]').boundingBox();
  const fakes = [];
  for (const [id, [x, y]] of [[71, [320, 480]], [72, [box.x + box.width / 2, box.y - 12]]]) {
    // Where the frame would see it (at 100 %), and on the screen as it moves.
    const p = (phase, d) => ({ op: 'pointer', phase, id, touch: true, primary: true, stray: true,
      x: x - fr.x + d, y: y - fr.y + d, sx: x + d, sy: y + d });
    fakes.push(p('down', 0), p('move', 20), p('move', 60), p('up', 90));
  }
  const frame = phone.frameLocator('iframe.kv-source-frame[data-panels*=":plot "]').locator('body');
  await frame.evaluate((b, ms) => ms.forEach((m, i) => setTimeout(() => window.__kvHost.post(m), 6000 + 60 * i)), fakes);
  await lapsed();
  const ups = await until(() => quiet('window.__ups.length === 2 && window.__ups'), 'the made-up touches');
  assert.deepEqual(ups, [false, false], 'no user activation when they came');
  // A real stroke after them is the only one since, and nothing moved.
  const c = await camera(phone);
  await gesture([[320, 560]], [[350, 640]]);
  const drawn = (y) => src.messages.some((m) => m.type === 'draw'
    && Object.values(m.diff?.added ?? {}).some((r) => r.type === 'draw' && Math.abs(r.y - y) < 2));
  await until(() => drawn((560 - c.y) / c.z), 'the next real stroke');
  assert.equal(strokes(), s0 + 2, 'no stroke made up by the frame');
  assert.equal(layouts(), n, 'no panel moved by the frame');
  await phone.locator('[data-tool="select"]').tap();
});

test('every toolbar control takes a finger: at least 32 × 32 px', async () => {
  const sizes = await phone.locator('.kv-toolbar button').evaluateAll((bs) => bs.map((b) => {
    const r = b.getBoundingClientRect();
    return [b.getAttribute('title') ?? b.className, r.width, r.height];
  }));
  assert.ok(sizes.length >= 20, `${sizes.length} controls`);
  for (const [what, w, h] of sizes) assert.ok(w >= 32 && h >= 32, `${what}: ${w} × ${h}`);
});

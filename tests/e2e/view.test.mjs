// Finding one's way around the canvas: zoom to fit and back home, wheel and
// Ctrl+wheel, panning from over a panel, and touch (pan, pinch, draw, panels).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, panelFrameElement, openCanvas, until } from './lib/env.mjs';
import { touchScreen } from './lib/touch.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, page, cdp, templates;
before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('view'));
  // Known content: two boxes far apart and a panel between them.
  src.send({ type: 'shape', id: 'nw', kind: 'rect', x: -500, y: -300, w: 100, h: 100 });
  src.send({ type: 'shape', id: 'se', kind: 'rect', x: 1500, y: 900, w: 200, h: 100 });
  src.register('knob', templates.button, { x: 200, y: 200, data: { text: 'Press' } });
  src.register('first', templates.button, { x: 0, y: 0, data: { text: 'At the origin' } });
  src.register('sheet', { ...templates.custom, props: { ...templates.custom.props, html: '<p id="t">a custom panel</p>' } }, { x: 700, y: 200 });
  ({ page } = await openCanvas(browser, daemon.base));
  cdp = await page.context().newCDPSession(page);
  await knobButton(page).waitFor();
  await panelContent(page, 'first').locator('button').waitFor();
  await page.frameLocator('[data-panel-id$=":sheet"] iframe').locator('#t').waitFor();
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// The camera as the page shows it: screen = canvas * z + (x, y).
async function camera(p = page) {
  const t = await p.locator('.kv-world').evaluate((e) => e.style.transform);
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  assert.ok(m, t);
  const [x, y, z] = m.slice(1).map(Number);
  return { x, y, z };
}
// The panel's button, inside the panel's frame.
const knobButton = (p) => panelContent(p, 'knob').locator('button.kv-button');
// What a panel's frame hands back reaches the page a moment later: the camera
// once it has stopped moving.
async function settled(p = page) {
  let last = await camera(p);
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 60));
    const c = await camera(p);
    if (c.x === last.x && c.y === last.y && c.z === last.z) return c;
    last = c;
  }
  return last;
}
const toCanvas = (c, sx, sy) => [(sx - c.x) / c.z, (sy - c.y) / c.z];
const near = (a, b, eps, what) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} vs ${b}`);

const rectOf = (sel) => page.locator(sel).first().evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { x: r.left, y: r.top, r: r.right, b: r.bottom };
});

// Home: 100 %, the origin just below the top bar with room for a panel's title bar.
async function homeCamera(p = page) {
  const top = await p.locator('.kv-topbar').evaluate((e) => e.getBoundingClientRect().bottom);
  return { x: 8, y: top + 32, z: 1 };
}
const wheel = (x, y, deltaX, deltaY, ctrl = false) =>
  cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX, deltaY, modifiers: ctrl ? 2 : 0 });

test('zoom to fit shows all the content in the free area; home goes to 100 % with the origin below the top bar', async () => {
  const ways = [
    { fit: () => page.keyboard.press('Shift+Digit1'), reset: () => page.keyboard.press('Shift+Digit0'), how: 'keys' },
    { fit: () => page.click('[data-zoom-action="fit"]'), reset: () => page.click('[data-zoom-action="reset"]'), how: 'zoom control' },
  ];
  const W = 1400, H = 900;
  for (const way of ways) {
    // Somewhere else first: off to the side and zoomed in.
    await wheel(700, 450, 3000, 2000);
    await wheel(700, 450, 0, -20, true);
    await way.fit();
    const c = await camera();
    const top = (await rectOf('.kv-topbar')).b, bottom = (await rectOf('.kv-toolbar')).y;
    // Content spans x -500..1700 and y -300..1000 and is fitted with a margin
    // of 32 px; here the height between the bars decides.
    const zx = (W - 64) / 2200, zy = (bottom - top - 64) / 1300;
    assert.ok(zy < zx);
    near(c.z, zy, 1e-3, `${way.how}: zoom`);
    const boxes = [await rectOf('[data-shape-id$=":nw"]'), await rectOf('[data-shape-id$=":se"]'), await rectOf('[data-panel-id$=":knob"]')];
    for (const b of boxes) assert.ok(b.x >= 0 && b.r <= W && b.y >= top && b.b <= bottom, `${way.how}: inside ${JSON.stringify(b)}`);
    const [nw, se] = boxes;
    near(nw.y - top, 32, 2, `${way.how}: top margin`);
    near(bottom - se.b, 32, 2, `${way.how}: bottom margin`);
    near((nw.x + se.r) / 2, W / 2, 2, `${way.how}: centred across`);
    assert.equal(await page.locator('[data-zoom-action="reset"]').innerText(), `${Math.round(c.z * 100)}%`);

    await way.reset();
    const h = await homeCamera();
    assert.deepEqual(await camera(), h, way.how);
    const knob = await rectOf('[data-panel-id$=":knob"]');
    assert.deepEqual([knob.x, knob.y], [h.x + 200, h.y + 200], `${way.how}: the panel at its canvas place`);
    // What is at the origin shows whole, its title bar included, below the top bar.
    const title = await rectOf('[data-panel-id$=":first"] .kv-panel-bar');
    const first = await rectOf('[data-panel-id$=":first"]');
    assert.ok(title.y >= top && title.x >= 0, `${way.how}: the title bar ${JSON.stringify(title)} below the top bar at ${top}`);
    assert.ok(first.r <= W && first.b <= bottom, `${way.how}: the panel on screen ${JSON.stringify(first)}`);
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.kv-panel-bar') !== null, [title.x + 20, title.y + 10]), true,
      `${way.how}: the title bar takes the pointer, not the top bar`);
  }
});

test('Ctrl+wheel zooms about the pointer in proportion to the delta; the plain wheel pans', async () => {
  await page.keyboard.press('Shift+Digit0');
  const at = [610, 430];
  const cases = [
    // [deltaY, expected zoom factor]: a pinch step, the other way, a mouse notch held to about 20 %.
    [-10, Math.exp(0.1)],
    [10, Math.exp(-0.1)],
    [-3, Math.exp(0.03)],
    [-100, Math.exp(0.2)],
    [100, Math.exp(-0.2)],
  ];
  for (const [dy, k] of cases) {
    const c0 = await camera();
    const p0 = toCanvas(c0, ...at);
    await wheel(...at, 0, dy, true);
    const c1 = await camera();
    near(c1.z / c0.z, k, 1e-4, `zoom factor for a delta of ${dy}`);
    const p1 = toCanvas(c1, ...at);
    near(p1[0], p0[0], 0.01, 'the point under the pointer stays (x)');
    near(p1[1], p0[1], 0.01, 'the point under the pointer stays (y)');
  }
  // Ten small steps make the same zoom as one step of their sum.
  const z0 = (await camera()).z;
  for (let i = 0; i < 10; i++) await wheel(...at, 0, -1.5, true);
  near((await camera()).z / z0, Math.exp(0.15), 1e-4, 'ten steps of 1.5');

  const c0 = await camera();
  await wheel(...at, 40, 100);
  const c1 = await camera();
  near(c1.x, c0.x - 40, 0.01, 'the plain wheel pans (x)');
  near(c1.y, c0.y - 100, 0.01, 'the plain wheel pans (y)');
  assert.equal(c1.z, c0.z, 'the plain wheel does not zoom');
});

test('the hand tool, Space and the middle button pan when the drag starts over a panel', async () => {
  const knob = '[data-panel-id$=":knob"] .kv-panel-body', sheet = '[data-panel-id$=":sheet"] .kv-panel-body';
  const ways = [
    { how: 'hand tool', start: () => page.keyboard.press('h'), end: () => page.keyboard.press('v'), button: 'left' },
    // A zoom button still focused from a click must not take the Space's release as a press.
    { how: 'Space', start: async () => { await page.focus('[data-zoom-action="fit"]'); await page.keyboard.down('Space'); },
      end: () => page.keyboard.up('Space'), button: 'left' },
    { how: 'middle button', start: async () => {}, end: async () => {}, button: 'middle' },
    { how: 'middle button over a Custom panel', start: async () => {}, end: async () => {}, button: 'middle', body: sheet },
  ];
  for (const way of ways) {
    const body = way.body ?? knob;
    await page.keyboard.press('Shift+Digit0');
    const b = await page.locator(body).boundingBox();
    const from = [b.x + b.width / 2, b.y + b.height / 2];
    await way.start();
    await page.mouse.move(...from);
    await page.mouse.down({ button: way.button });
    await page.mouse.move(from[0] + 60, from[1] + 40, { steps: 4 });
    await page.mouse.move(from[0] + 150, from[1] + 90, { steps: 4 });
    await page.mouse.up({ button: way.button });
    await way.end();
    const h = await homeCamera();
    assert.deepEqual(await settled(), { x: h.x + 150, y: h.y + 90, z: 1 }, way.how);
    // The panel stayed where it was on the canvas: it moved on screen with the view only.
    assert.deepEqual(await page.locator(body).boundingBox(), { ...b, x: b.x + 150, y: b.y + 90 }, `${way.how}: panel`);
  }
  assert.equal(src.messages.filter((m) => m.type === 'layout' || m.type === 'input').length, 0, 'the panel was neither moved nor pressed');
  // With the hand tool put away, the panel works again.
  await knobButton(page).click();
  await src.waitFor((m) => m.type === 'input' && m.id === 'knob', 'the press');
});

test('what a panel frame hands back is checked before it moves the camera', async () => {
  await page.click('[data-zoom-action="reset"]');
  const h = await homeCamera();
  const acted = () => src.messages.filter((m) => m.type === 'layout' || m.type === 'input').length;
  const acts = acted();
  const frame = page.frameLocator('[data-panel-id$=":sheet"] iframe').locator('body');
  // Posted from inside the frame, through its own bridge (which adds its token).
  const post = (msgs) => frame.evaluate((b, ms) => ms.forEach((m) => window.__kvHost.post(m)), msgs);
  const p = (phase, id, x, y, more = {}) => ({ op: 'pointer', phase, id, touch: false, x, y, sx: x, sy: y, ...more });
  const bad = [
    [p('down', 1, NaN, 10)],
    [p('down', 1.5, 10, 10), p('move', 1.5, 60, 60), p('up', 1.5, 60, 60)],
    [p('down', 1, '10', 10), p('move', 1, 60, 60), p('up', 1, 60, 60)],
    [p('move', 9, 60, 60), p('up', 9, 60, 60)],
    [p('down', 2, 10, 10), p('move', 2, 1e300, 10), p('move', 2, Infinity, 10), p('up', 2, 10, 10)],
    [p('down', 3, 10, 10, { phase: 'press' }), p('move', 3, 60, 60)],
    [{ op: 'wheel', dx: 1e300, dy: 0, mode: 0, x: 5, y: 5 }],
    [{ op: 'wheel', dx: 0, dy: NaN, mode: 0, ctrl: true, x: 5, y: 5 }],
    [{ op: 'wheel', dx: 0, dy: 50, mode: '1', x: 5, y: 5 }],
  ];
  for (const msgs of bad) {
    await post(msgs);
    assert.deepEqual(await settled(), h, JSON.stringify(msgs));
  }
  // Another token's message, posted by the frame itself, is not the frame's.
  await frame.evaluate(() => parent.postMessage({ kvPanel: 'kv-someone-else', op: 'wheel', dx: 0, dy: 50, mode: 0, x: 5, y: 5 }, '*'));
  assert.deepEqual(await settled(), h, 'a foreign token');
  // A well-formed middle drag does pan: by the screen distance it covered.
  await post([p('down', 4, 10, 10), p('move', 4, 25, 20), p('up', 4, 40, 30)]);
  assert.deepEqual(await settled(), { x: h.x + 30, y: h.y + 20, z: 1 }, 'a well-formed drag');
  assert.equal(acted(), acts, 'nothing but the camera moved');
});

test('touch pans, pinch-zooms, draws and presses panel buttons', async () => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const p = await ctx.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  await p.goto(daemon.base + '/');
  await p.waitForSelector('.kv-conn[data-conn="open"]');
  const touch = await ctx.newCDPSession(p);
  const { gesture } = touchScreen(touch, { steps: 6 });
  await p.keyboard.press('Shift+Digit0');

  // One finger with the hand tool pans.
  await p.keyboard.press('h');
  const h = await homeCamera(p);
  await gesture([[200, 500]], [[260, 570]]);
  assert.deepEqual(await camera(p), { x: h.x + 60, y: h.y + 70, z: 1 }, 'one-finger pan');
  await p.keyboard.press('v');

  // One finger with the pen draws.
  // The one-finger stroke comes before any gesture over the panel: in this
  // browser, once fingers have been down over a panel's frame, later touches
  // anywhere may all be sent to that frame.
  await p.keyboard.press('p');
  await gesture([[100, 700]], [[200, 760]], 8);
  const stroke = await src.waitFor((m) => m.type === 'draw' && Object.values(m.diff?.added ?? {}).some((r) => r.type === 'draw'), 'the stroke');
  const rec = Object.values(stroke.diff.added).find((r) => r.type === 'draw');
  assert.ok(rec.props.points.length >= 5, `a stroke of ${rec.props.points.length} points`);
  await p.keyboard.press('v');

  // Two fingers pinch about their middle, the first one on the panel: twice as far apart, twice the zoom.
  const knob = await p.locator('[data-panel-id$=":knob"] .kv-panel-body').boundingBox();
  const f1 = [knob.x + 20, knob.y + knob.height / 2], f2 = [f1[0] + 80, f1[1] + 60];
  const mid = [(f1[0] + f2[0]) / 2, (f1[1] + f2[1]) / 2];
  const c0 = await camera(p);
  const under = toCanvas(c0, ...mid);
  await gesture([f1, f2], [[mid[0] - 80, mid[1] - 60], [mid[0] + 80, mid[1] + 60]]);
  const c1 = await settled(p);
  near(c1.z / c0.z, 2, 1e-3, 'pinch zoom');
  const still = toCanvas(c1, ...mid);
  near(still[0], under[0], 0.5, 'pinch keeps its middle (x)');
  near(still[1], under[1], 0.5, 'pinch keeps its middle (y)');
  assert.equal(src.messages.filter((m) => m.type === 'layout').length, 0, 'the panel did not move');

  // Two fingers moving together pan.
  await gesture([[100, 600], [200, 600]], [[130, 650], [230, 650]]);
  const c2 = await settled(p);
  near(c2.x - c1.x, 30, 0.5, 'two-finger pan x');
  near(c2.y - c1.y, 50, 0.5, 'two-finger pan y');
  assert.equal(c2.z, c1.z);

  // A tap presses a panel's button, once the pinch has come to rest (while a
  // zoom goes on, the pointer passes through the panels' frames).
  await p.keyboard.press('Shift+Digit0');
  await until(async () => (await panelFrameElement(p, 'knob').evaluate((f) => getComputedStyle(f).pointerEvents)) === 'auto', 'the pinch at rest');
  const before = src.messages.filter((m) => m.type === 'input' && m.id === 'knob').length;
  const btn = await knobButton(p).boundingBox();
  await p.touchscreen.tap(btn.x + btn.width / 2, btn.y + btn.height / 2);
  await until(() => src.messages.filter((m) => m.type === 'input' && m.id === 'knob').length === before + 1, 'the tapped button');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A source's React panels share one sandboxed frame laid over their bodies:
// every source has a frame of its own and its code sees no other source's
// panels, the frame takes the pointer only over its panels' bodies, and each
// panel's content sits on its body whatever the panel's turn and the zoom.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, panelFrameElement, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let daemon, browser, alpha, beta, page, errors;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  alpha = new TestSource(daemon.base, { label: 'alpha' });
  beta = new TestSource(daemon.base, { label: 'beta' });
  await alpha.open();
  await beta.open();
  ({ page, errors } = await openCanvas(browser, daemon.base));
});
after(async () => {
  await alpha?.close();
  await beta?.close();
  await browser?.close();
  await daemon?.stop();
});

// Reports the panels its frame's document holds whenever its "ask" changes,
// and a press on it.
const PEEK = `
function Component({ canvas, props }) {
  useEffect(() => {
    if (!props.ask) return;
    canvas.send({ ask: props.ask, sees: [...document.querySelectorAll('[data-panel-id]')].map((e) => e.getAttribute('data-panel-id')).sort() });
  }, [props.ask]);
  return <div id="fill" style={{ flex: 1, background: '#1e3a8a' }} onClick={() => canvas.send({ pressed: canvas.id })}>peek</div>;
}`;

function register(src, id, { x, y, w = 200, h = 120, rotation = 0 }) {
  src.send({ type: 'register', id, component: 'React', x, y, rotation, props: { source: PEEK, w, h } });
}
const shown = (id) => panelContent(page, id).getByText('peek').waitFor({ timeout: 20000 });
const view = (x, y, zoom) => alpha.send({ type: 'view', view: { x, y, zoom } });
const slotBox = (id) => page.locator(`[data-panel-id$=":${id}"] .kv-react-slot`).evaluate((e) => {
  const r = e.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
});

test('each source has its own frame, and its code sees only its own panels', async () => {
  register(alpha, 'a1', { x: 0, y: 0 });
  register(alpha, 'a2', { x: 300, y: 0 });
  register(beta, 'b1', { x: 0, y: 300 });
  view(250, 200, 1);
  for (const id of ['a1', 'a2', 'b1']) await shown(id);
  const frames = await page.locator('iframe.kv-source-frame').evaluateAll((fs) => fs.map((f) => f.getAttribute('data-panels').trim().split(' ').sort()));
  assert.equal(frames.length, 2, JSON.stringify(frames));
  const names = frames.map((ids) => ids.map((id) => id.slice(id.lastIndexOf(':') + 1)).join(',')).sort();
  assert.deepEqual(names, ['a1,a2', 'b1']);
  assert.equal(await panelFrameElement(page, 'a1').getAttribute('sandbox').then((s) => s.split(/\s+/).includes('allow-same-origin')), false);

  alpha.send({ type: 'update', id: 'a1', payload: { data_patch: { ask: 1 } } });
  beta.send({ type: 'update', id: 'b1', payload: { data_patch: { ask: 1 } } });
  const seen = async (src, id) => (await src.waitFor((m) => m.type === 'input' && m.id === id && m.payload?.ask === 1, `what ${id} sees`)).payload.sees
    .map((p) => p.slice(p.lastIndexOf(':') + 1));
  assert.deepEqual(await seen(alpha, 'a1'), ['a1', 'a2']);
  assert.deepEqual(await seen(beta, 'b1'), ['b1']);
});

test('the frame takes the pointer over its panels\' bodies only', async () => {
  await page.evaluate(() => {
    window.__downs = [];
    document.addEventListener('pointerdown', (e) => window.__downs.push(e.target.tagName + '.' + e.target.className), true);
  });
  const a1 = await slotBox('a1'), a2 = await slotBox('a2');
  // Between the two panels of one source the canvas itself is pressed.
  const gap = { x: (a1.x + a1.w + a2.x) / 2, y: a1.y + a1.h / 2 };
  await page.mouse.click(gap.x, gap.y);
  const downs = await page.evaluate(() => window.__downs.splice(0));
  assert.equal(downs.length, 1, JSON.stringify(downs));
  assert.doesNotMatch(downs[0], /^IFRAME/);
  // Over a body the press goes into the frame, to that panel.
  await page.mouse.click(a2.x + a2.w / 2, a2.y + a2.h / 2);
  const pressed = await alpha.waitFor((m) => m.type === 'input' && m.id === 'a2' && m.payload?.pressed, 'the press on a2');
  assert.match(pressed.payload.pressed, /:a2$/);
  assert.deepEqual(await page.evaluate(() => window.__downs.splice(0)), []);
  // The resize corner at the body's bottom right stays the page's.
  const corner = await page.locator('[data-panel-id$=":a2"] .kv-panel-resize').boundingBox();
  await page.mouse.move(corner.x + corner.width / 2, corner.y + corner.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  assert.match((await page.evaluate(() => window.__downs.splice(0))).join(), /kv-panel-resize/);
  assert.deepEqual(errors, []);
});

test('a panel\'s content lies on its body, turned and zoomed', async () => {
  const cases = [
    { id: 't0', rotation: 0, zoom: 1 },
    { id: 't1', rotation: 0.5, zoom: 1 },
    { id: 't2', rotation: 0, zoom: 0.5 },
    { id: 't3', rotation: -0.8, zoom: 1.7 },
  ];
  for (const [i, c] of cases.entries()) {
    const x = 2000 + i * 600, y = 2000;
    register(alpha, c.id, { x, y, w: 220, h: 140, rotation: c.rotation });
    view(x + 110, y + 70, c.zoom);
    await shown(c.id);
    await until(async () => Math.abs(Number(await page.locator('.kv-canvas').getAttribute('data-zoom')) - c.zoom) < 0.01, `zoom ${c.zoom}`);
    // The body's place on the page, and the content's, from inside the frame
    // through the frame's own place and scale (both as upright bounding boxes).
    const want = await slotBox(c.id);
    const frame = panelFrameElement(page, c.id);
    await until(async () => {
      const fb = await frame.boundingBox();
      const k = fb.width / (await frame.evaluate((f) => f.clientWidth));
      const r = await panelContent(page, c.id).evaluate((e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
      const got = { x: fb.x + r[0] * k, y: fb.y + r[1] * k, w: r[2] * k, h: r[3] * k };
      return ['x', 'y', 'w', 'h'].every((p) => Math.abs(got[p] - want[p]) < 2);
    }, `panel ${c.id} (turn ${c.rotation}, zoom ${c.zoom}) content on its body: ${JSON.stringify(want)}`);
  }
});

test('a panel whose source went offline stays shown, greyed, under its badge, and leaves the pointer to the page', async () => {
  const gamma = new TestSource(daemon.base, { label: 'gamma' });
  await gamma.open();
  register(gamma, 'g1', { x: -2000, y: 0 });
  view(-1900, 60, 1);
  await shown('g1');
  await gamma.close();
  await until(async () => (await page.locator('[data-panel-id$=":g1"].kv-panel-offline').count()) === 1, 'g1 offline');
  // What is painted at a point, whatever takes the pointer there.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.getDocument');
  const painted = async (x, y) => {
    const n = await cdp.send('DOM.getNodeForLocation', { x: Math.round(x), y: Math.round(y), ignorePointerEventsNone: true });
    return (await cdp.send('DOM.describeNode', { backendNodeId: n.backendNodeId })).node.nodeName === 'IFRAME' ? 'frame' : 'page';
  };
  const body = await slotBox('g1');
  const badge = await page.locator('[data-panel-id$=":g1"] .kv-panel-offline-badge').boundingBox();
  await until(async () => await painted(body.x + body.w / 2, body.y + body.h / 2) === 'frame', 'the offline panel\'s content painted');
  assert.equal(await painted(badge.x + badge.width / 2, badge.y + badge.height / 2), 'page', 'the badge is not covered');
  await cdp.detach();

  await page.evaluate(() => {
    window.__offlineDowns = [];
    document.addEventListener('pointerdown', (e) => window.__offlineDowns.push(e.target.tagName), true);
  });
  await page.mouse.click(body.x + body.w / 2, body.y + body.h / 2);
  const downs = await page.evaluate(() => window.__offlineDowns.splice(0));
  assert.equal(downs.length, 1, 'the press reached the page');
  assert.notEqual(downs[0], 'IFRAME');
  assert.deepEqual(errors, []);
});

test('while a zoom goes on the frames let the pointer through; at rest they take it again', async () => {
  register(alpha, 'z1', { x: 6000, y: 0 });
  register(alpha, 'z2', { x: 6300, y: 0 });
  view(6250, 60, 0.5);
  for (const id of ['z1', 'z2']) await shown(id);
  await until(async () => Number(await page.locator('.kv-canvas').getAttribute('data-zoom')) === 0.5, 'zoom 0.5');
  const frame = panelFrameElement(page, 'z1');
  const z1 = await slotBox('z1'), z2 = await slotBox('z2');
  // Zooming in about the gap between the two panels keeps the gap under the
  // pointer, inside the frame's box; every step must still reach the canvas.
  const at = { x: Math.round((z1.x + z1.w + z2.x) / 2), y: Math.round(z1.y + z1.h / 2) };
  const cdp = await page.context().newCDPSession(page);
  for (let i = 0; i < 8; i++) {
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: -100, modifiers: 2 });
  }
  await cdp.detach();
  const zoom = Number(await page.locator('.kv-canvas').getAttribute('data-zoom'));
  assert.ok(Math.abs(zoom / 0.5 - Math.exp(1.6)) < 0.01, `eight steps of the wheel zoomed by ${zoom / 0.5}`);
  // At rest the frame is clipped to the bodies again and a body takes a press.
  await until(async () => (await frame.evaluate((f) => getComputedStyle(f).pointerEvents)) === 'auto', 'the frame at rest');
  const b = await slotBox('z2');
  await page.mouse.click(b.x + b.w / 2, b.y + b.h / 2);
  await alpha.waitFor((m) => m.type === 'input' && m.id === 'z2' && m.payload?.pressed, 'the press on z2 after the zoom');
  assert.deepEqual(errors, []);
});

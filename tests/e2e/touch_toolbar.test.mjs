// A phone's toolbar after touches over panels: whatever strokes, drags and
// pinches came before, over panels' frames, the canvas or the toolbar, the
// next tap on a toolbar button selects it and the next stroke with the pen
// draws.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, openCanvas, until, sleep } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';
import { touchScreen, spread } from './lib/touch.mjs';

let daemon, browser, src, templates, ctx, phone, fingers, gesture;

before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('phone'));
  src.register('plot', { ...templates.plot, props: { ...templates.plot.props, w: 300, h: 200 } }, { x: 0, y: 0 });
  src.register('knob', templates.button, { x: 0, y: 260, data: { text: 'Press' } });
  ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  ({ page: phone } = await openCanvas(browser, daemon.base, { context: ctx }));
  ({ fingers, gesture } = touchScreen(await ctx.newCDPSession(phone)));
  await panelContent(phone, 'plot').locator('.js-plotly-plot').waitFor({ timeout: 20000 });
  await panelContent(phone, 'knob').locator('button').waitFor();
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// A tap as a finger makes it: down, a short rest, up, at the centre of what it hits.
async function tap(selector) {
  const b = await phone.locator(selector).boundingBox();
  const at = [b.x + b.width / 2, b.y + b.height / 2];
  await fingers('touchStart', [at]);
  await sleep(40);
  await fingers('touchEnd', []);
}
const tool = () => phone.locator('.kv-toolbar [data-tool][aria-pressed="true"]').getAttribute('data-tool');
async function pick(name, what) {
  await tap(`[data-tool="${name}"]`);
  await until(async () => (await tool()) === name, `${what}: the tap on ${name} taken`, 3000);
}
async function camera() {
  const t = await phone.locator('.kv-world').evaluate((e) => e.style.transform);
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  return { x: Number(m[1]), y: Number(m[2]), z: Number(m[3]) };
}
async function home() {
  await phone.keyboard.press('Shift+Digit0');
  await until(async () => (await phone.locator('iframe.kv-source-frame').evaluateAll((fs) => fs.every((f) => getComputedStyle(f).pointerEvents === 'auto'))), 'the frames at rest');
}
const strokes = () => src.messages.filter((m) => m.type === 'draw' && Object.values(m.diff?.added ?? {}).some((r) => r.type === 'draw')).length;
const body = async (id, fx = 0.5, fy = 0.5) => {
  const b = await phone.locator(`[data-panel-id$=":${id}"] .kv-panel-body`).boundingBox();
  return [b.x + b.width * fx, b.y + b.height * fy];
};
// The empty canvas below the panels, above the toolbar.
const EMPTY = [[20, 470], [330, 485]];

// The pen draws one stroke on the empty canvas, and the view stays put.
async function draws(what) {
  await pick('draw', what);
  const s0 = strokes(), c0 = await camera();
  await gesture([EMPTY[0]], [EMPTY[1]]);
  await until(() => strokes() === s0 + 1, `${what}: the stroke drawn`, 3000);
  assert.deepEqual(await camera(), c0, `${what}: the view stayed put`);
}

test('after a stroke and a pinch over the plot, the toolbar takes taps and the pen draws', async () => {
  await home();
  await pick('draw', 'the first tap');
  const s0 = strokes();
  await gesture([[20, 305]], [[330, 320]]);
  await until(() => strokes() === s0 + 1, 'the first stroke');
  await pick('select', 'after the stroke');
  await home();
  await gesture(...spread(await body('plot', 0.3, 0.4), await body('plot', 0.7, 0.6), 1.4));
  await home();
  await pick('draw', 'after the pinch');
  // Taps go on working, not once but every time.
  await pick('select', 'the second tap');
  await home();
  await draws('after the pinch');
});

test('any order of strokes, drags and pinches leaves the toolbar and the pen working', async () => {
  const bar = async (id) => {
    const b = await phone.locator(`[data-panel-id$=":${id}"]`).boundingBox();
    return [b.x + b.width / 2, b.y - 12];
  };
  const steps = {
    stroke: async () => { await pick('draw', 'stroke'); await gesture([[20, 560]], [[300, 600]]); },
    plotDrag: async () => { const a = await body('plot'); await gesture([a], [[a[0] + 40, a[1] + 30]]); },
    knobTap: async () => { const a = await body('knob', 0.2, 0.5); await gesture([a], [a], 1); },
    plotPinch: async () => gesture(...spread(await body('plot', 0.3, 0.4), await body('plot', 0.7, 0.6), 1.3)),
    twoPanelPinch: async () => gesture(...spread(await body('plot', 0.5, 0.8), await body('knob', 0.5, 0.5), 0.8)),
    canvasPinch: async () => gesture(...spread([60, 600], [300, 700], 1.2)),
    panelMove: async () => { const a = await bar('knob'); await gesture([a], [[a[0] + 20, a[1] + 10]]); },
    toolbarDrag: async () => { const b = await phone.locator('.kv-toolbar').boundingBox(); await gesture([[b.x + 10, b.y + 10]], [[b.x + 60, b.y + 10]]); },
    toolbarPinch: async () => { const b = await phone.locator('.kv-toolbar').boundingBox(); await gesture(...spread([b.x + 40, b.y + 10], [b.x + 200, b.y + 20], 1.2)); },
  };
  const orders = [
    ['stroke', 'plotPinch'],
    ['stroke', 'plotPinch', 'plotPinch'],
    ['plotPinch', 'stroke', 'plotDrag'],
    ['stroke', 'twoPanelPinch', 'knobTap'],
    ['plotDrag', 'plotPinch', 'stroke', 'canvasPinch'],
    ['stroke', 'plotPinch', 'panelMove'],
    ['plotPinch', 'toolbarDrag', 'stroke', 'plotPinch'],
    ['stroke', 'toolbarPinch', 'plotPinch'],
    ['canvasPinch', 'stroke', 'plotPinch', 'knobTap'],
  ];
  for (const order of orders) {
    const what = order.join(' → ');
    for (const step of order) {
      await home();
      await pick('select', `${what} (before ${step})`);
      await steps[step]();
    }
    await home();
    await draws(what);
    src.send({ type: 'update', id: 'knob', payload: { x: 0, y: 260 } });
  }
});

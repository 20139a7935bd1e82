// A busy canvas (30 live plots fed at 20 Hz, 35 tables, 35 buttons, 300
// shapes) stays usable: the panels' frame keeps drawing, most plots show
// their curve (Plotly run once for all of them), and a pan with the hand
// tool over the panels answers every pointer move. Only bounds that a
// loaded machine cannot miss are asserted; bench/live_panels_browser.mjs
// measures the figures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openCanvas, until, sleep } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';
import { SHAPES, buildBusyCanvas, feedPlots, plotIds } from './lib/busy_canvas.mjs';

let daemon, browser, src, stopFeed;
before(async () => {
  let templates;
  ({ daemon, browser, templates, src } = await startWithSource('busy'));
  buildBusyCanvas(src, templates);
  stopFeed = feedPlots(src);
});
after(async () => {
  stopFeed?.();
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// Resolves to undefined if the promise has not settled within ms.
const within = (p, ms) => Promise.race([p, sleep(ms).then(() => undefined)]);

test('a busy canvas of live plots keeps drawing and answers a pan over its panels', { timeout: 180000 }, async () => {
  const { page } = await openCanvas(browser, daemon.base);
  // The shapes come after the panels: once all are on the page, so is everything.
  await page.waitForFunction((n) => document.querySelectorAll('[data-shape-id]').length >= n, SHAPES, { timeout: 30000 });
  await page.keyboard.press('Shift+Digit1'); // fit: every panel in view
  const frame = await until(async () => {
    const el = await page.$('iframe.kv-source-frame');
    return el && el.contentFrame();
  }, 'the panels\' frame', 30000);

  // Most plots show their curve.
  const curves = () => frame.evaluate((ids) => ids.filter((id) => {
    const body = document.querySelector(`[data-panel-id$=":${id}"]`);
    const gd = body && body.querySelector('.js-plotly-plot');
    const line = gd && gd.querySelector('.scatterlayer .js-line');
    return !!(gd && gd.data && gd.data[0] && gd.data[0].x.length > 1 && line && (line.getAttribute('d') || '').length > 2);
  }).length, plotIds);
  const shown = await until(async () => {
    const n = await within(curves(), 10000);
    return n >= 25 && n;
  }, 'at least 25 of 30 plots with a curve', 60000);
  assert.ok(shown >= 25, `${shown} plots with a curve`);
  // Thirty plots mounting at once run Plotly once between them.
  const plotlyRuns = await frame.evaluate(() => [...document.scripts].filter((s) => /^\/\*\*\s*\* plotly\.js/.test(s.textContent || '')).length);
  assert.equal(plotlyRuns, 1, 'times the frame ran Plotly');

  // The frame's own frame counter advances, and its answer comes back.
  const count = () => frame.evaluate(() => {
    if (!window.__count) {
      window.__count = { n: 0 };
      const tick = () => { window.__count.n++; requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    }
    return window.__count.n;
  });
  const n0 = await within(count(), 10000);
  assert.notEqual(n0, undefined, 'the panels\' frame answered');
  let n1;
  await until(async () => {
    n1 = await within(count(), 10000);
    assert.notEqual(n1, undefined, 'the panels\' frame answered again');
    return n1 > n0;
  }, 'the panels\' frame to draw', 10000);
  assert.ok(n1 > n0, `the panels' frame drew (${n0} then ${n1} frames)`);

  // A pan with the hand tool that starts over the panels: the page shows
  // each pointer move within a second.
  await page.keyboard.press('h');
  const camera = () => page.evaluate(() => document.querySelector('.kv-world').style.transform);
  const [cx, cy] = [700, 450];
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  const slow = [];
  for (let i = 1; i <= 20; i++) {
    const x = cx + Math.round(150 * Math.sin(i / 3)), y = cy + i * 5;
    const was = await camera();
    const t0 = Date.now();
    await page.mouse.move(x, y);
    await page.waitForFunction((w) => document.querySelector('.kv-world').style.transform !== w, was, { timeout: 5000, polling: 10 });
    const dt = Date.now() - t0;
    if (dt > 1000) slow.push(`move ${i}: ${dt} ms`);
  }
  await page.mouse.up();
  assert.deepEqual(slow, [], 'every pointer move answered within a second');
});

// The first view is the home view: a panel at the origin shows whole below
// the top bar from the first paint, at a desk and on a phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, templates;
before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('first'));
  src.register('plot', { ...templates.plot, props: { ...templates.plot.props, w: 300, h: 200 } }, { x: 0, y: 0 });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// The camera of the first frame the page paints, taken before that paint.
const FIRST_PAINT = () => {
  const look = () => {
    const w = document.querySelector('.kv-world');
    if (!w) return requestAnimationFrame(look);
    window.__firstView = w.style.transform;
  };
  requestAnimationFrame(look);
};
const cameraOf = (t) => {
  const m = t.match(/translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\) scale\(([\d.e-]+)\)/);
  assert.ok(m, t);
  return m.slice(1).map(Number);
};

for (const [what, options] of [
  ['a desk', { viewport: { width: 1400, height: 900 } }],
  ['a phone', { viewport: { width: 360, height: 800 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 }],
  ['a larger phone', { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 }],
]) {
  test(`on ${what} the page opens at home, the panel at the origin whole below the top bar`, async () => {
    const ctx = await browser.newContext(options);
    try {
      await ctx.addInitScript(FIRST_PAINT);
      const page = await ctx.newPage();
      await page.goto(daemon.base + '/');
      await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
      await panelContent(page, 'plot').locator('.js-plotly-plot').waitFor({ timeout: 20000 });
      const first = cameraOf(await until(() => page.evaluate(() => window.__firstView), 'the first paint'));
      const now = cameraOf(await page.locator('.kv-world').evaluate((e) => e.style.transform));
      assert.deepEqual(now, first, 'the view has not moved since');
      // The panel, its title bar included, lies below the top bar and inside the window.
      const top = await page.locator('.kv-topbar').boundingBox();
      const bar = await page.locator('[data-panel-id$=":plot"] .kv-panel-bar').boundingBox();
      const box = await page.locator('[data-panel-id$=":plot"]').boundingBox();
      assert.ok(bar.y >= top.y + top.height, `the title bar at ${bar.y}, the top bar ends at ${top.y + top.height}`);
      assert.ok(box.x >= 0 && box.x + box.width <= options.viewport.width, `the panel from x ${box.x} to ${box.x + box.width}`);
      // Home is where the page opened.
      await page.keyboard.press('Shift+Digit0');
      assert.deepEqual(cameraOf(await page.locator('.kv-world').evaluate((e) => e.style.transform)), first, 'Shift+0 keeps the view');
    } finally {
      await ctx.close();
    }
  });
}

// The keyboard: Tab goes through the top bar, the toolbar and then the
// panels; whatever has the focus shows, with a ring; Enter on a panel's ×
// deletes that panel as a click does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, openCanvas, sleep } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, templates, page;
before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('keys'));
  src.register('one', templates.button, { x: 0, y: 0, data: { text: 'One' } });
  src.register('two', templates.button, { x: 300, y: 0, data: { text: 'Two' } });
  src.register('sheet', { ...templates.custom, props: { ...templates.custom.props, w: 300, h: 160, html: '<p id="t">custom</p>' } }, { x: 0, y: 200 });
  ({ page } = await openCanvas(browser, daemon.base));
  await panelContent(page, 'one').locator('button').waitFor();
  await panelContent(page, 'sheet', 'Custom').locator('#t').waitFor();
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// Where the focus is on the page: which part, a name, and whether it shows
// (no ancestor fully transparent, a box of some size) with a ring.
const focused = () => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return { part: 'body', name: 'body' };
  const part = el.closest('.kv-topbar') ? 'topbar' : el.closest('.kv-toolbar') ? 'toolbar' : el.closest('.kv-canvas') ? 'canvas' : 'other';
  let opacity = 1;
  for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
  const r = el.getBoundingClientRect();
  const st = getComputedStyle(el);
  return {
    part, name: el.getAttribute('title') || el.className || el.tagName, frame: el.tagName === 'IFRAME',
    shows: opacity > 0.9 && r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight,
    ring: el.tagName === 'IFRAME' || (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 1),
  };
});

test('Tab goes through the top bar, then the toolbar, then the panels, and what has the focus shows', async () => {
  // As the page opens, before anything was clicked.
  await page.reload();
  await panelContent(page, 'one').locator('button').waitFor();
  await panelContent(page, 'sheet', 'Custom').locator('#t').waitFor();
  const seen = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    // Focus that goes into a frame of another process reaches it a moment later.
    let f = await focused();
    for (let t = 0; t < 10 && f.part === 'body'; t++) {
      await sleep(100);
      f = await focused();
    }
    seen.push(f);
    if (f.frame) break;
  }
  const parts = seen.map((f) => f.part);
  const order = parts.filter((p, i) => p !== parts[i - 1]);
  assert.deepEqual(order.slice(0, 3), ['topbar', 'toolbar', 'canvas'], `the order: ${seen.map((f) => `${f.part}:${f.name}`).join(', ')}`);
  for (const f of seen) {
    assert.ok(f.shows, `${f.part}: ${f.name} has the focus but does not show`);
    assert.ok(f.ring, `${f.part}: ${f.name} has no focus ring`);
  }
  assert.ok(seen.some((f) => f.name === 'Delete panel'), 'a panel\'s × is reached');
});

test('Enter on a focused × deletes its panel, and only that one', async () => {
  const x = page.locator('[data-panel-id$=":two"] .kv-panel-close');
  await x.focus();
  const f = await focused();
  assert.ok(f.shows && f.ring, 'the focused × shows, with a ring');
  await page.screenshot({ path: process.env.SHOT_DIR ? `${process.env.SHOT_DIR}/focused-x.png` : undefined });
  const n = src.messages.length;
  await page.keyboard.press('Enter');
  const g = await src.waitFor((m) => m.type === 'graveyard', 'the panel sent to the graveyard');
  assert.equal(g.id, 'two');
  assert.equal(src.messages.slice(n).filter((m) => m.type === 'graveyard').length, 1);
});

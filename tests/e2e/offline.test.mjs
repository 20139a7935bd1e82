// A source that disconnects greys its panels; reconnecting restores them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let daemon, browser, page, templates;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  ({ page } = await openCanvas(browser, daemon.base));
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

const state = () => page.evaluate(() => [...document.querySelectorAll('.kv-panel')].map((p) => [
  p.getAttribute('data-panel-id'), p.getAttribute('data-operable'), p.classList.contains('kv-panel-offline')]).sort());

test('panels of a disconnected source are greyed and inert, and come back live', async () => {
  const open = async () => {
    const s = new TestSource(daemon.base, { label: 'flaky' });
    await s.open();
    s.register('go', templates.button, { x: 100, y: 120, data: { text: 'Go' } });
    s.register('speed', templates.slider, { x: 400, y: 120 });
    return s;
  };
  let src = await open();
  await until(async () => (await state()).length === 2, 'two panels');
  assert.deepEqual((await state()).map((s) => s.slice(1)), [['true', false], ['true', false]]);

  await src.close();
  await until(async () => (await state()).every(([, op, off]) => op === 'false' && off), 'greyed panels');
  // Inert: a click on the greyed button sends nothing.
  const go = panelContent(page, 'go').locator('button.kv-button');
  await go.click({ force: true }).catch(() => {});
  assert.equal(await page.locator('[data-panel-id$=":go"] .kv-panel-body[inert]').count(), 1);
  assert.equal(await page.locator('.kv-panel-offline-badge').count(), 2);

  src = await open();
  await until(async () => {
    const s = await state();
    return s.length === 2 && s.every(([, op, off]) => op === 'true' && !off);
  }, 'live panels again');
  await go.click();
  await src.waitFor((m) => m.type === 'input' && m.id === 'go', 'the click after reconnecting');
  assert.equal(src.messages.filter((m) => m.type === 'input').length, 1, 'the click while offline was not delivered');
  await src.close();
});

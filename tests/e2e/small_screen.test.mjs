// Phone-sized screens: every control of the toolbar and the top bar is on
// screen, not covered, and does its job; the tabs fold into a menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, launchBrowser } from './lib/env.mjs';

let daemon, browser;
before(async () => {
  daemon = await startDaemon({ args: ['--password', 'pw', '--ui-hosting', 'true', '--ui-graveyard', 'true', '--ui-inspector', 'true'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

const contexts = [];
after(async () => {
  for (const c of contexts) await c.close().catch(() => {});
});

async function loggedIn(viewport) {
  const ctx = await browser.newContext({ viewport, hasTouch: viewport.width < 500 });
  contexts.push(ctx);
  const page = await ctx.newPage();
  await page.goto(daemon.base + '/');
  await page.fill('input[name="password"]', 'pw');
  await Promise.all([page.waitForNavigation(), page.click('button')]);
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  return { ctx, page };
}

// On screen in full, and the element itself is what a press at its middle reaches.
async function assertReachable(page, loc, what) {
  const box = await loc.boundingBox();
  assert.ok(box && box.width > 0 && box.height > 0, `${what} has no box`);
  const vp = page.viewportSize();
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width + 0.5 && box.y + box.height <= vp.height + 0.5,
    `${what} is off screen at ${vp.width}×${vp.height}: ${JSON.stringify(box)}`);
  const hit = await loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!top && (top === el || el.contains(top));
  });
  assert.ok(hit, `${what} is covered at ${vp.width}×${vp.height}`);
}

for (const viewport of [{ width: 360, height: 800 }, { width: 390, height: 844 }, { width: 768, height: 1024 }, { width: 1400, height: 900 }]) {
  const size = `${viewport.width}×${viewport.height}`;

  test(`every toolbar control is reachable and works at ${size}`, async () => {
    const { ctx, page } = await loggedIn(viewport);
    const bar = page.locator('.kv-toolbar');
    const buttons = bar.locator('button');
    assert.equal(await buttons.count(), 8 + 7 + 3 + 2 + 4);
    for (let i = 0; i < await buttons.count(); i++) await assertReachable(page, buttons.nth(i), `toolbar button ${i}`);
    // On a phone each one takes a finger.
    if (viewport.width < 500) {
      for (const [what, w, h] of await buttons.evaluateAll((bs) => bs.map((b) => [b.title || b.className, b.getBoundingClientRect().width, b.getBoundingClientRect().height])))
        assert.ok(w >= 32 && h >= 32, `${what}: ${w} × ${h} at ${size}`);
    }

    // Each kind of control takes its click.
    for (const tool of ['hand', 'draw', 'rect', 'ellipse', 'text', 'line', 'arrow', 'select']) {
      await bar.locator(`[data-tool="${tool}"]`).click();
      assert.equal(await bar.locator(`[data-tool="${tool}"]`).getAttribute('aria-pressed'), 'true', tool);
    }
    const swatch = bar.locator('.kv-swatch').last();
    await swatch.click();
    assert.match(await swatch.getAttribute('class'), /kv-swatch-on/);
    const stroke = bar.getByTitle('Stroke 4');
    await stroke.click();
    assert.match(await stroke.getAttribute('class'), /kv-tool-on/);
    const zoom = bar.locator('.kv-zoom');
    await bar.getByTitle('Zoom in').click();
    assert.equal(await zoom.innerText(), '125%');
    await bar.getByTitle('Zoom out').click();
    await bar.getByTitle('Zoom out').click();
    assert.equal(await zoom.innerText(), '80%');
    await zoom.click();
    assert.equal(await zoom.innerText(), '100%');
    await bar.getByTitle('Zoom to fit (Shift+1)').click();
    assert.equal(await zoom.innerText(), '100%', 'an empty canvas fits at 100 %');
    await bar.getByTitle('Undo (Ctrl+Z)').click();
    await bar.getByTitle('Redo (Ctrl+Shift+Z)').click();
    await ctx.close();
  });

  test(`every top-bar control is reachable and works at ${size}`, async () => {
    const { ctx, page } = await loggedIn(viewport);
    const menu = page.locator('.kv-menu-button');
    const folded = await menu.isVisible();
    assert.equal(folded, viewport.width < 700, 'the tabs fold into a menu only on narrow screens');
    await assertReachable(page, page.locator('.kv-me'), 'the name button');
    await assertReachable(page, page.locator('.kv-avatar[title$="— you"]'), 'one\'s own avatar');

    const tabs = [['chat', 'Chat'], ['merge', 'Sources'], ['hosting', 'Share this canvas'], ['graveyard', 'Deleted panels']];
    for (const [key, heading] of tabs) {
      if (folded) {
        await assertReachable(page, menu, 'the menu button');
        await menu.click();
      }
      const tab = page.locator(`.kv-tabs button[data-open="${key}"]`);
      await assertReachable(page, tab, `the ${key} tab`);
      await tab.click();
      const side = page.locator('.kv-side');
      await side.getByRole('heading', { name: heading }).waitFor();
      // The open panel fits between the top bar and the toolbar, its controls usable.
      const controls = side.locator('button, input');
      if (await controls.count()) await assertReachable(page, controls.last(), `the last control of ${key}`);
      else await assertReachable(page, side, `the ${key} panel`);
      assert.equal(await page.locator('.kv-tabs-open').count(), 0, 'the menu closes once a tab is chosen');
      if (folded) await menu.click();
      await tab.click();
      await side.waitFor({ state: 'detached' });
    }

    // The inspector action and the log-out link.
    if (folded) await menu.click();
    await assertReachable(page, page.locator('.kv-tabs').getByRole('button', { name: 'Inspector' }), 'the inspector button');
    const out = page.locator('.kv-tabs a[href="/__logout__"]');
    await assertReachable(page, out, 'the log-out link');
    await out.click();
    await page.getByText('This canvas is protected').waitFor();

    // Renaming from the top bar, logged in again.
    await page.fill('input[name="password"]', 'pw');
    await Promise.all([page.waitForNavigation(), page.click('button')]);
    await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
    await page.locator('.kv-me').click();
    await assertReachable(page, page.locator('.kv-name-input'), 'the name field');
    await page.locator('.kv-name-input').fill('Grace Hopper');
    await page.keyboard.press('Enter');
    await page.locator('.kv-me', { hasText: 'Grace' }).waitFor();
    await assertReachable(page, page.locator('.kv-menu-button:visible, .kv-tabs button[data-open="chat"]:visible').first(), 'the tabs after renaming');
    await ctx.close();
  });
}

test('the menu closes when pressing elsewhere and on Escape', async () => {
  const { ctx, page } = await loggedIn({ width: 360, height: 800 });
  const menu = page.locator('.kv-menu-button');
  await menu.click();
  await page.locator('.kv-tabs-open').waitFor();
  await page.mouse.click(180, 400);
  await page.locator('.kv-tabs-open').waitFor({ state: 'detached' });
  await menu.click();
  await page.keyboard.press('Escape');
  await page.locator('.kv-tabs-open').waitFor({ state: 'detached' });
  await ctx.close();
});

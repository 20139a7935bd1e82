// A protected canvas: the login page, a wrong password, then the canvas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, launchBrowser } from './lib/env.mjs';

let daemon, browser;
before(async () => {
  daemon = await startDaemon({ args: ['--password', 'open sesame'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

test('logging in on a protected canvas reaches the canvas', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const res = await page.goto(daemon.base + '/');
  assert.equal(res.status(), 401);
  assert.equal(await page.title(), 'korvel');
  await page.getByText('This canvas is protected').waitFor();
  assert.equal(await page.locator('.kv-canvas').count(), 0, 'no canvas before logging in');

  // A wrong password keeps the login page.
  await page.fill('input[name="password"]', 'wrong');
  const [bad] = await Promise.all([page.waitForNavigation(), page.click('button, input[type="submit"]')]);
  assert.equal(bad.status(), 401);
  await page.getByText('This canvas is protected').waitFor();

  // The right one (with a blank, sent form-encoded) opens the canvas.
  await page.fill('input[name="password"]', 'open sesame');
  await Promise.all([page.waitForNavigation(), page.click('button, input[type="submit"]')]);
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.title(), 'korvel');
  assert.equal(await page.locator('#splash').count(), 0, 'the splash is gone once the app mounted');
  // The welcome said the canvas is protected, so a way out is offered.
  await page.locator('a[href="/__logout__"]').waitFor();

  // A restarted daemon has forgotten the login: the page notices the new run
  // and brings the login page back instead of retrying for ever.
  const port = daemon.port;
  await daemon.stop();
  daemon = await startDaemon({ args: ['--password', 'open sesame'], port });
  await page.getByText('This canvas is protected').waitFor({ timeout: 30000 });
  await ctx.close();
});

test('logging out ends the login: the login page comes back and the old cookie opens nothing', async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(daemon.base + '/');
  await page.fill('input[name="password"]', 'open sesame');
  await Promise.all([page.waitForNavigation(), page.click('button, input[type="submit"]')]);
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  const [old] = (await ctx.cookies(daemon.base)).filter((c) => c.name === 'pc_session');
  assert.ok(old, 'logged in with a cookie');

  await page.click('a[href="/__logout__"]');
  await page.getByText('This canvas is protected').waitFor();
  assert.equal(new URL(page.url()).pathname, '/');
  await page.locator('input[name="password"]').waitFor();
  assert.equal((await ctx.cookies(daemon.base)).filter((c) => c.name === 'pc_session').length, 0, 'the cookie is gone');

  // The old cookie, put back, opens neither the page nor the canvas's connection.
  await ctx.addCookies([old]);
  const res = await page.goto(daemon.base + '/');
  assert.equal(res.status(), 401);
  await page.getByText('This canvas is protected').waitFor();
  const ws = await page.evaluate((url) => new Promise((resolve) => {
    const s = new WebSocket(url);
    s.onopen = () => resolve('open');
    s.onerror = () => resolve('refused');
  }), daemon.base.replace(/^http/, 'ws') + '/ws');
  assert.equal(ws, 'refused');

  // Logging in again works as before.
  await page.fill('input[name="password"]', 'open sesame');
  await Promise.all([page.waitForNavigation(), page.click('button, input[type="submit"]')]);
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  await ctx.close();
});

test('logging out in one tab closes the other tabs: their socket ends and they show the login page', async () => {
  const ctx = await browser.newContext();
  const first = await ctx.newPage();
  await first.goto(daemon.base + '/');
  await first.fill('input[name="password"]', 'open sesame');
  await Promise.all([first.waitForNavigation(), first.click('button, input[type="submit"]')]);
  await first.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });

  // The second tab shares the login; its socket's close is noted as it comes.
  const second = await ctx.newPage();
  await second.addInitScript(() => {
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('close', (ev) => {
          const closes = JSON.parse(sessionStorage.getItem('test.closes') || '[]');
          closes.push({ code: ev.code, reason: ev.reason });
          sessionStorage.setItem('test.closes', JSON.stringify(closes));
        });
      }
    };
  });
  await second.goto(daemon.base + '/');
  await second.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  await second.evaluate(() => sessionStorage.removeItem('test.closes'));

  await first.click('a[href="/__logout__"]');
  await first.getByText('This canvas is protected').waitFor();

  // The other tab is closed by the daemon and shows the login page by itself,
  // without a reconnection in between.
  await second.getByText('This canvas is protected').waitFor({ timeout: 10000 });
  await second.locator('input[name="password"]').waitFor();
  assert.equal(await second.locator('.kv-canvas').count(), 0, 'no canvas left');
  const closes = await second.evaluate(() => JSON.parse(sessionStorage.getItem('test.closes') || '[]'));
  assert.deepEqual(closes, [{ code: 1008, reason: 'logged out' }]);
  await ctx.close();
});

test('an open canvas offers no log-out, and its log-out address says there is no login', async () => {
  const open = await startDaemon();
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(open.base + '/');
    await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
    // The menu is there (the other tabs are), the log-out is not.
    await page.locator('.kv-tabs button[data-open="chat"]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('a[href="/__logout__"]').count(), 0);
    await page.goto(open.base + '/__logout__');
    await page.getByRole('heading', { name: 'You have left the canvas' }).waitFor();
    assert.match(await page.getByTestId('logout-note').innerText(), /no login to end/);
    await page.getByRole('link', { name: 'Back to the canvas' }).click();
    await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
    await ctx.close();
  } finally {
    await open.stop();
  }
});

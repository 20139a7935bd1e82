// A protected canvas: the login page, a wrong password, then the canvas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { daemonMissing, startDaemon, launchBrowser } from './lib/env.mjs';

let daemon, browser;
before(async () => {
  if (daemonMissing) return;
  daemon = await startDaemon({ args: ['--password', 'open sesame'] });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

test('logging in on a protected canvas reaches the canvas', { skip: daemonMissing }, async () => {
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

test('logging out says what is true of the login and leads back to the canvas', { skip: daemonMissing }, async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(daemon.base + '/');
  await page.fill('input[name="password"]', 'open sesame');
  await Promise.all([page.waitForNavigation(), page.click('button, input[type="submit"]')]);
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });

  await page.click('a[href="/__logout__"]');
  await page.getByRole('heading', { name: 'You have left the canvas' }).waitFor();
  const note = await page.getByTestId('logout-note').innerText();
  assert.match(note, /still logged in/);
  assert.match(note, /until the browser is closed/);
  assert.doesNotMatch(note, /close this tab/i);
  // What the note claims: the cookie lasts as long as the browser session...
  const [cookie] = (await ctx.cookies(daemon.base)).filter((c) => c.name === 'pc_session');
  assert.ok(cookie, 'the login cookie is still there');
  assert.equal(cookie.expires, -1, 'a session cookie, gone when the browser closes');
  // ...and the way back needs no password.
  await page.getByRole('link', { name: 'Back to the canvas' }).click();
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  assert.equal(await page.getByText('This canvas is protected').count(), 0);
  await ctx.close();
});

// A page of another port on this machine frames the canvas, open or
// protected (with the viewer's cookie in the browser): the frame shows
// nothing of it and no viewer joins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startDaemon, launchBrowser, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let open, guarded, browser, evil, evilPort;
const watchers = [];
before(async () => {
  [open, guarded] = await Promise.all([startDaemon(), startDaemon({ args: ['--password', 'pw'] })]);
  browser = await launchBrowser();
  // The other site: one page that frames whatever ?src= names.
  evil = createServer((req, res) => {
    const src = new URL(req.url, 'http://x').searchParams.get('src') ?? '';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><title>elsewhere</title><iframe id="f" src="${src}" width="800" height="600" onload="window.frameLoaded = true"></iframe>`);
  });
  // Listening on a port of its own choosing, which no one can take first.
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  evilPort = evil.address().port;
});
after(async () => {
  for (const w of watchers) await w.close();
  await browser?.close();
  await new Promise((r) => (evil ? evil.close(r) : r()));
  await Promise.all([open, guarded].map((d) => d?.stop()));
});

// A source that records presence; the highest number of viewers it saw.
async function watch(daemon, cookie) {
  const w = new TestSource(daemon.base, { label: 'watcher', cookie });
  await w.open();
  watchers.push(w);
  return () => Math.max(0, ...w.messages.filter((m) => m.type === 'presence')
    .map((m) => m.viewers.filter((v) => v.device !== 'process').length));
}

async function login(page, base) {
  await page.goto(base + '/');
  await page.locator('input[name="password"]').fill('pw');
  await page.locator('button[type="submit"]').click();
  await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
}

for (const protectedCanvas of [false, true]) {
  test(`another port cannot frame the ${protectedCanvas ? 'protected' : 'open'} canvas`, async () => {
    const daemon = protectedCanvas ? guarded : open;
    let cookie;
    if (protectedCanvas) {
      const r = await fetch(daemon.base + '/__auth__', { method: 'POST', body: 'password=pw', redirect: 'manual',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
      cookie = r.headers.get('set-cookie').split(';')[0];
    }
    const viewers = await watch(daemon, cookie);
    const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await ctx.newPage();
    // The measure works: the canvas opened for real is one viewer. On the
    // protected canvas this also leaves the login cookie in the browser.
    if (protectedCanvas) await login(page, daemon.base);
    else {
      await page.goto(daemon.base + '/');
      await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
    }
    await until(() => viewers() === 1, 'the direct viewer in the presence list');
    await page.goto('about:blank');
    await until(async () => {
      const last = [...watchers.at(-1).messages].reverse().find((m) => m.type === 'presence');
      return last && last.viewers.every((v) => v.device === 'process');
    }, 'the direct viewer gone');
    const before = watchers.at(-1).messages.length;

    await page.goto(`http://127.0.0.1:${evilPort}/?src=${encodeURIComponent(daemon.base + '/')}`);
    await page.locator('#f').waitFor();
    // Blocked or not, the frame's document is in once it has loaded.
    await until(() => page.evaluate(() => window.frameLoaded === true), 'the frame loaded', 15000);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the frame exists');
    // Blocked: the browser shows its error page instead of the canvas.
    const shown = await frame.evaluate(() => ({
      root: !!document.getElementById('root'),
      form: !!document.querySelector('form[action="/__auth__"]'),
      conn: !!document.querySelector('.kv-conn'),
    })).catch(() => ({ root: false, form: false, conn: false }));
    assert.deepEqual(shown, { root: false, form: false, conn: false });
    // No viewer joined from the frame.
    const later = watchers.at(-1).messages.slice(before).filter((m) => m.type === 'presence');
    assert.equal(later.some((m) => m.viewers.some((v) => v.device !== 'process')), false);
    await ctx.close();
  });
}

// The hosting controls and the merge dialog drive the daemon: a fake tunnel
// tool reports a public URL; a second, protected daemon is merged in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { panelContent, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let main, peer, browser, page, dir;
const TUNNEL_URL = 'https://quiet-fox-42.trycloudflare.com';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kv-e2e-'));
  const tool = join(dir, 'cloudflared');
  // Stands in for the tunnel tool: reports a URL on its error output, then waits.
  writeFileSync(tool, `#!/bin/sh\necho "starting tunnel for $3" >&2\necho "INF |  ${TUNNEL_URL}  |" >&2\nexec sleep 300\n`);
  chmodSync(tool, 0o755);
  main = await startDaemon({ args: ['--ui-hosting', 'true'], env: { CLOUDFLARED: tool } });
  peer = await startDaemon({ args: ['--password', 'peerpass'] });
  browser = await launchBrowser();
  ({ page } = await openCanvas(browser, main.base));
});
after(async () => {
  await browser?.close();
  await main?.stop();
  await peer?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the hosting controls open and close a tunnel', async () => {
  await page.click('button[data-open="hosting"]');
  assert.equal(await page.getByTestId('host-local').innerText(), `http://127.0.0.1:${main.port}`);
  await page.click('button[data-action="tunnel"]');
  await until(async () => (await page.getByTestId('host-tunnel').innerText()) === TUNNEL_URL, 'the tunnel URL', 20000);
  await page.getByRole('button', { name: 'Close public link' }).click();
  await until(async () => (await page.getByTestId('host-tunnel').innerText()) === 'off', 'the tunnel closed', 20000);
  assert.equal(await page.getByTestId('host-error').count(), 0);
});

test('merging a protected daemon asks for its password and lists it', async () => {
  // Something on the peer's canvas to see once merged.
  const login = await fetch(peer.base + '/__auth__', { method: 'POST', body: 'password=peerpass', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  const cookie = login.headers.get('set-cookie').split(';')[0];
  const templates = (await (await fetch(peer.base + '/__templates__')).json()).templates;
  const remote = new TestSource(peer.base, { label: 'remote', cookie });
  await remote.open();
  remote.register('hello', templates.label, { x: 50, y: 150, data: { text: 'from the peer' } });

  await page.click('button[data-open="merge"]');
  await page.getByLabel('Address').fill(`127.0.0.1:${peer.port}`);
  await page.getByRole('button', { name: 'Merge', exact: true }).click();
  const pw = page.getByLabel('Merge password');
  await pw.waitFor();
  await pw.fill('nope');
  await page.locator('.kv-merge-auth').getByRole('button', { name: 'Merge' }).click();
  await page.getByTestId('merge-failed').waitFor({ timeout: 15000 });

  await page.getByLabel('Merge password').fill('peerpass');
  await page.locator('.kv-merge-auth').getByRole('button', { name: 'Merge' }).click();
  const row = page.locator(`.kv-source[data-status="live"]`, { hasText: `127.0.0.1:${peer.port}` });
  await row.waitFor({ timeout: 20000 });
  // The peer's panel shows up under the link's source id.
  await panelContent(page, 'hello').getByText('from the peer').waitFor({ timeout: 20000 });
  const merged = page.locator('[data-panel-id$=":hello"]');

  // An offset moves the merged content; removing takes it off the canvas.
  const before = await merged.boundingBox();
  await row.getByLabel('offset x').fill('300');
  await row.getByRole('button', { name: 'Move', exact: true }).click();
  await until(async () => {
    const b = await merged.boundingBox();
    return b && Math.abs(b.x - before.x - 300) < 2;
  }, 'the merged panel to move by the offset');
  await row.getByRole('button', { name: 'Remove' }).click();
  await until(async () => (await merged.count()) === 0, 'the merged panel removed');
  await until(async () => (await page.locator('.kv-source').count()) === 0, 'the source list emptied');
  await remote.close();
});

// Merging another canvas through the dialog: its content lands beside ours,
// panel titles show names rather than ids, and a ?sources= link merges
// nothing until the person says yes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let main, peer, other, browser, page, local, remote, watcher, templates;
before(async () => {
  // The peer is protected, so its merge goes through the password prompt.
  [main, peer, other] = await Promise.all([startDaemon(), startDaemon({ args: ['--password', 'peerpass'] }), startDaemon()]);
  templates = (await (await fetch(main.base + '/__templates__')).json()).templates;
  // Ours: a named panel and an unnamed one at the origin, a rectangle to their right.
  local = new TestSource(main.base, { label: 'local' });
  await local.open();
  local.register('here', templates.label, { x: 0, y: 0, data: { text: 'ours' }, extra: { name: 'Local notes' } });
  local.register('plain', templates.label, { x: 0, y: 200, data: { text: 'ours too' } });
  local.send({ type: 'shape', id: 'box', kind: 'rect', x: 400, y: 50, w: 200, h: 100 });
  // Theirs: also at the origin, as every fresh canvas is.
  const login = await fetch(peer.base + '/__auth__', { method: 'POST', body: 'password=peerpass', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  remote = new TestSource(peer.base, { label: 'remote', cookie: login.headers.get('set-cookie').split(';')[0] });
  await remote.open();
  remote.register('go', templates.button, { x: 0, y: 0, data: { text: 'go' } });
  remote.register('hello', templates.label, { x: 300, y: 100, data: { text: 'from the peer' }, extra: { name: 'Peer hello' } });
  watcher = new TestSource(other.base, { label: 'watcher' });
  await watcher.open();
  watcher.register('far', templates.label, { x: 10, y: 10, data: { text: 'far away' } });
  browser = await launchBrowser();
  ({ page } = await openCanvas(browser, main.base));
});
after(async () => {
  for (const s of [local, remote, watcher]) await s?.close();
  await browser?.close();
  await Promise.all([main, peer, other].map((d) => d?.stop()));
});

const describe = async (d) => (await (await fetch(d.base + '/__describe__')).json()).components;
const panel = (p, suffix) => p.locator(`.kv-panel[data-panel-id$="${suffix}"]`);
const titleOf = (p, suffix) => panel(p, suffix).locator('.kv-panel-title').innerText();
// A rename from the page, once its echo is back: whatever the page would have
// sent before (on its own or for what was done in it) has then been sent and
// handled by the daemon, and its answers have reached the page.
async function renameMarker(p, sent) {
  const name = `marker${Math.floor(Math.random() * 1e6)}`;
  await p.click('.kv-me');
  await p.locator('.kv-name-input').fill(name);
  await p.keyboard.press('Enter');
  await until(() => sent.some((t) => JSON.parse(t).type === 'set_name'), 'the rename sent');
  await p.locator(`.kv-avatar[title^="${name}"]`).waitFor();
}

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('panel title bars show the panel\'s name, or its own id without source prefixes', async () => {
  await panel(page, ':here').waitFor();
  await panel(page, ':plain').waitFor();
  assert.equal(await titleOf(page, ':here'), 'Local notes');
  assert.equal(await titleOf(page, ':plain'), 'plain');
});

test('a canvas merged through the dialog lands beside ours; the offset control still moves it', async () => {
  await page.click('button[data-open="merge"]');
  await page.getByLabel('Address').fill(`127.0.0.1:${peer.port}`);
  await page.getByRole('button', { name: 'Merge', exact: true }).click();
  await page.getByLabel('Merge password').fill('peerpass');
  await page.locator('.kv-merge-auth').getByRole('button', { name: 'Merge' }).click();
  const row = page.locator('.kv-source', { hasText: `127.0.0.1:${peer.port}` });
  await row.waitFor({ timeout: 20000 });
  await panel(page, ':s0:go').waitFor({ timeout: 20000 });
  await panel(page, ':s0:hello').waitFor();
  // Merged panels are named like ours: by name, else by their own id.
  assert.equal(await titleOf(page, ':s0:hello'), 'Peer hello');
  assert.equal(await titleOf(page, ':s0:go'), 'go');

  await until(async () => (await row.getByLabel('offset x').inputValue()) !== '0', 'an offset for the merged canvas', 15000);
  const [ox, oy] = [Number(await row.getByLabel('offset x').inputValue()), Number(await row.getByLabel('offset y').inputValue())];
  // The daemon moved the merged panels by that offset.
  await until(async () => {
    const theirs = (await describe(main)).filter((c) => c.source === `127.0.0.1:${peer.port}`);
    const at = Object.fromEntries(theirs.map((c) => [c.id.split(':').pop(), [c.x, c.y]]));
    return at.go?.[0] === ox && at.go?.[1] === oy && at.hello?.[0] === 300 + ox && at.hello?.[1] === 100 + oy;
  }, 'the merged panels moved by the offset on the daemon');

  // On screen: nothing of theirs covers anything of ours, and theirs sits just to the right.
  await until(async () => {
    const b = await panel(page, ':s0:go').boundingBox();
    return b && b.x > (await page.locator('rect[data-shape-id$=":box"]').boundingBox()).x;
  }, 'the merged panels to move on the page');
  const ours = [await panel(page, ':here').boundingBox(), await panel(page, ':plain').boundingBox(),
    await page.locator('rect[data-shape-id$=":box"]').boundingBox()];
  const theirs = [await panel(page, ':s0:go').boundingBox(), await panel(page, ':s0:hello').boundingBox()];
  for (const t of theirs) for (const o of ours) assert.ok(!overlap(t, o), `${JSON.stringify(t)} covers ${JSON.stringify(o)}`);
  const oursRight = Math.max(...ours.map((o) => o.x + o.width));
  const theirsLeft = Math.min(...theirs.map((t) => t.x));
  assert.ok(theirsLeft > oursRight && theirsLeft - oursRight < 300, `beside: ours end at ${oursRight}, theirs start at ${theirsLeft}`);

  // The offset control takes over from there: back to the origin, on top of ours again.
  await row.getByLabel('offset x').fill('0');
  await row.getByLabel('offset y').fill('0');
  await row.getByRole('button', { name: 'Move', exact: true }).click();
  await until(async () => {
    const [g, h] = [await panel(page, ':s0:go').boundingBox(), await panel(page, ':here').boundingBox()];
    return Math.abs(g.x - h.x) < 1 && Math.abs(g.y - h.y) < 1;
  }, 'the merged panel back at the origin');
  await row.getByRole('button', { name: 'Remove' }).click();
  await until(async () => (await row.count()) === 0, 'the merged canvas removed');
});

test('a ?sources= link fills in the merge dialog and merges only once confirmed', async () => {
  const address = `127.0.0.1:${other.port}`;
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const p = await ctx.newPage();
  const sent = [];
  p.on('websocket', (ws) => ws.on('framesent', (f) => { if (typeof f.payload === 'string') sent.push(f.payload); }));
  const viewersOnOther = () => Math.max(0, ...watcher.messages.filter((m) => m.type === 'presence').map((m) => m.viewers.filter((v) => v.device !== 'process').length));

  await p.goto(`${main.base}/?sources=${encodeURIComponent(address)}`);
  await p.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  await p.getByTestId('merge-link').waitFor();
  assert.equal(await p.getByLabel('Address').inputValue(), address);
  assert.match(await p.getByTestId('merge-link').innerText(), new RegExp(address.replace(/\./g, '\\.')));

  // Unconfirmed: nothing asked of our daemon, nobody connected to the other one.
  await renameMarker(p, sent);
  assert.deepEqual(sent.filter((t) => /merge_(add|auth)/.test(t)), []);
  assert.equal((await describe(main)).some((c) => c.source === address), false);
  assert.equal(viewersOnOther(), 0);
  assert.equal(await p.locator('.kv-source', { hasText: address }).count(), 0);

  // Confirmed: one request for that address, and the other canvas shows up here.
  await p.getByRole('button', { name: 'Merge', exact: true }).click();
  await until(() => sent.some((t) => { const m = JSON.parse(t); return m.type === 'merge_add' && m.uri === address; }), 'the merge request');
  await until(() => viewersOnOther() === 1, 'the link connected to the other daemon', 20000);
  await until(async () => (await describe(main)).some((c) => c.source === address), 'the other canvas on our daemon', 20000);
  await panelContent(p, 'far').getByText('far away').waitFor({ timeout: 20000 });
  assert.equal(new URL(p.url()).searchParams.has('sources'), false, 'a reload does not offer the link again');
  assert.equal(await p.getByTestId('merge-link').count(), 0);

  // Declined: the dialog empties, the link leaves the address bar, nothing is sent.
  const q = await ctx.newPage();
  const fromQ = [];
  q.on('websocket', (ws) => ws.on('framesent', (f) => { if (typeof f.payload === 'string') fromQ.push(f.payload); }));
  await q.goto(`${main.base}/?sources=${encodeURIComponent('127.0.0.1:9')}`);
  await q.getByTestId('merge-link').waitFor({ timeout: 15000 });
  await q.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await q.getByTestId('merge-link').count(), 0);
  assert.equal(await q.getByLabel('Address').inputValue(), '');
  assert.equal(new URL(q.url()).searchParams.has('sources'), false);
  await renameMarker(q, fromQ);
  assert.deepEqual(fromQ.filter((t) => /merge_(add|auth)/.test(t)), []);
  await ctx.close();
});

test('a ?sources= link focuses "Not now", so Enter merges nothing', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const p = await ctx.newPage();
  const sent = [];
  p.on('websocket', (ws) => ws.on('framesent', (f) => { if (typeof f.payload === 'string') sent.push(f.payload); }));
  await p.goto(`${main.base}/?sources=${encodeURIComponent('127.0.0.1:9')}`);
  await p.getByTestId('merge-link').waitFor({ timeout: 15000 });
  await p.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  const focused = await p.evaluate(() => document.activeElement?.textContent ?? null);
  assert.notEqual(focused, 'Merge');
  assert.equal(focused, 'Not now');

  await p.keyboard.press('Enter');
  await renameMarker(p, sent);
  assert.deepEqual(sent.filter((t) => /merge_(add|auth)/.test(t)), []);
  assert.equal(await p.getByTestId('merge-link').count(), 0, 'Enter declined the link');
  await ctx.close();
});

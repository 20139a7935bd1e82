// A test source registers every template of /__templates__ and drives them:
// each renders without a panel error, events reach the source, updates and
// frames reach the panels, and files go through the daemon's relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { panelContent, panelFrameElement, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let daemon, browser, src, page, errors, templates;
const COLS = 6, DX = 850, DY = 650;

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  const doc = await (await fetch(daemon.base + '/__templates__')).json();
  templates = doc.templates;
  src = new TestSource(daemon.base, { label: 'panels' });
  await src.open();
  ({ page, errors } = await openCanvas(browser, daemon.base));
  // Nothing leaves the machine: the 3D library's CDN and any other outside address are refused.
  await page.context().route((url) => !url.href.startsWith(daemon.base) && !url.href.startsWith('data:') && !url.href.startsWith('blob:'),
    (route) => route.abort());
  Object.keys(templates).forEach((name, i) => {
    const data = name === 'webview' ? { url: daemon.base + '/__health__' } : {};
    src.register(name, templates[name], { x: (i % COLS) * DX, y: Math.floor(i / COLS) * DY, data });
  });
  src.send({ type: 'view', view: { x: (COLS * DX) / 2, y: 1300, zoom: 0.26 } });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

const panel = (name) => page.locator(`[data-panel-id$=":${name}"]`);
// What a panel shows lives in a sandboxed frame (its source's, or its own for a Custom panel).
const kindOf = (name) => templates[name]?.component ?? 'React';
const inside = (name) => panelContent(page, name, kindOf(name));
// The frames are scaled with the canvas: an element inside one is pressed at its place on the page.
async function press(name, loc, clickCount = 1) {
  const frame = panelFrameElement(page, name, kindOf(name));
  const fb = await frame.boundingBox();
  const k = fb.width / (await frame.evaluate((f) => f.clientWidth));
  const r = await loc.evaluate((e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
  await page.mouse.click(fb.x + (r[0] + r[2] / 2) * k, fb.y + (r[1] + r[3] / 2) * k, { clickCount });
}
const inputFor = (name, pred = () => true) =>
  src.waitFor((m) => m.type === 'input' && m.id === name && pred(m.payload), `an input from ${name}`);

test('every one of the 22 templates renders without a panel error', async () => {
  const names = Object.keys(templates);
  assert.equal(names.length, 22);
  await until(async () => (await page.locator('.kv-panel').count()) === 22, 'all 22 panels');
  // The plot panels load Plotly on demand and draw a figure.
  for (const n of ['plot', 'histogram', 'live_plot']) await inside(n).locator('.js-plotly-plot').waitFor({ timeout: 20000 });
  await until(async () => (await page.locator('.kv-panel-loading').count()) === 0, 'every panel compiled');
  // Offline, the 3D panel says why it shows nothing instead of failing.
  await page.frameLocator('[data-panel-id$=":model3d"] iframe').locator('#status.error').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.kv-panel-error').count(), 0, await page.locator('.kv-panel-error').allInnerTexts().then(String));
  assert.deepEqual(errors, []);
  // The file browser and the heatmap announce themselves to their owner.
  await inputFor('file_browser', (p) => p?.event === 'ready');
  await inputFor('heatmap', (p) => p?.event === 'ready');
});

test('button, slider, text field and toggle events reach the source', async () => {
  await press('button', inside('button').locator('button.kv-button'));
  assert.deepEqual((await inputFor('button')).payload, {});

  await inside('slider').locator('input[type=range]').focus();
  await page.keyboard.press('ArrowRight');
  assert.deepEqual((await inputFor('slider')).payload, { value: 1 });

  await inside('text_field').locator('input').fill('hello there');
  await page.keyboard.press('Enter');
  assert.deepEqual((await inputFor('text_field')).payload, { value: 'hello there' });

  await press('toggle', inside('toggle').getByRole('radio', { name: 'B' }));
  assert.deepEqual((await inputFor('toggle')).payload, { value: 'B' });
});

test('data patches and posts update panels live', async () => {
  src.send({ type: 'update', id: 'button', payload: { data_patch: { text: 'Launch' } } });
  await inside('button').getByRole('button', { name: 'Launch' }).waitFor();
  src.send({ type: 'update', id: 'label', payload: { post: 'posted text' } });
  await inside('label').getByText('posted text').waitFor();
  src.send({ type: 'update', id: 'slider', payload: { post: 42 } });
  await until(async () => (await inside('slider').locator('input[type=range]').inputValue()) === '42', 'the slider at 42');
});

test('the chat panel shows the shared room and posts to it', async () => {
  src.send({ type: 'chat', text: 'hello from the source' });
  const chat = inside('chat');
  await chat.getByText('hello from the source').waitFor();
  await chat.locator('input').fill('hi back');
  await chat.locator('input').press('Enter');
  const m = await src.waitFor((x) => x.type === 'chat' && x.text === 'hi back', 'the viewer\'s chat message');
  assert.equal(typeof m.msgId, 'number');
  await chat.getByText('hi back').waitFor();
});

test('plot updates: a new figure, an extension, and a move', async () => {
  const gd = inside('live_plot').locator('.js-plotly-plot');
  const points = async () => ((await gd.count()) ? gd.evaluate((g) => (g.data && g.data[0] ? g.data[0].x.length : -1)) : -1);
  src.send({ type: 'update', id: 'live_plot', payload: { plot: { data: [{ type: 'scatter', x: [1, 2, 3], y: [1, 4, 9] }], layout: {} } } });
  await until(async () => (await points()) === 3, 'the live plot with three points');
  src.send({ type: 'update', id: 'live_plot', payload: { plot_extend: { indices: [0], x: [[4, 5]], y: [[16, 25]], max: 4 } } });
  await until(async () => (await points()) === 4, 'the extension kept at four points');
  // Scrolled out of view the panel is unmounted; back in view it shows the extended figure.
  src.send({ type: 'view', view: { x: 40000, y: 40000, zoom: 1 } });
  await until(async () => (await panel('live_plot').count()) === 0, 'the live plot culled');
  src.send({ type: 'view', view: { x: (COLS * DX) / 2, y: 1300, zoom: 0.26 } });
  await until(async () => (await points()) === 4, 'the remounted live plot with four points');
  assert.deepEqual(await gd.evaluate((g) => g.data[0].y), [4, 9, 16, 25]);

  const before = await panel('plot').boundingBox();
  src.send({ type: 'update', id: 'plot', payload: { x: 400, y: 2000 } });
  await until(async () => {
    const b = await panel('plot').boundingBox();
    return b && Math.abs(b.y - before.y) > 50;
  }, 'the plot panel to move');
});

test('a video frame is shown and a heatmap frame is drawn', async () => {
  const jpeg = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 64; c.height = 48;
    const g = c.getContext('2d');
    g.fillStyle = '#e11d48'; g.fillRect(0, 0, 64, 48);
    return Array.from(atob(c.toDataURL('image/jpeg', 0.9).split(',')[1]), (ch) => ch.charCodeAt(0));
  });
  src.sendFrame(1, 'video', Buffer.from(jpeg));
  const canvas = inside('video').locator('canvas');
  await until(async () => Number(await canvas.getAttribute('data-frames')) >= 1, 'a painted video frame');
  assert.deepEqual(await canvas.evaluate((c) => [c.width, c.height]), [64, 48]);

  // KVH1: 4 x 2 cells, values 0..1, extent 0..4 x 0..2, viridis.
  const head = Buffer.alloc(40);
  head.write('KVH1', 0, 'latin1');
  head.writeUInt32LE(4, 4); head.writeUInt32LE(2, 8);
  head.writeFloatLE(0, 12); head.writeFloatLE(1, 16);
  [0, 4, 0, 2].forEach((v, i) => head.writeFloatLE(v, 20 + i * 4));
  head[36] = 2;
  src.sendFrame(3, 'heatmap', Buffer.concat([head, Buffer.from([0, 40, 80, 120, 160, 200, 240, 255])]));
  const hm = page.frameLocator('[data-panel-id$=":heatmap"] iframe');
  await hm.locator('#empty').waitFor({ state: 'hidden' });
  // A click on the last cell of the top row picks it.
  // The frame is scaled with the canvas: map the cell's frame position to the page.
  const frame = page.locator('[data-panel-id$=":heatmap"] iframe');
  const fb = await frame.boundingBox();
  const k = fb.width / (await frame.evaluate((f) => f.clientWidth));
  const r = await hm.locator('#map').evaluate((m) => { const b = m.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; });
  await page.mouse.click(fb.x + (r[0] + r[2] * 0.9) * k, fb.y + (r[1] + r[3] * 0.25) * k);
  const pick = await inputFor('heatmap', (p) => p?.event === 'pick');
  assert.deepEqual(pick.payload.cell, [3, 0]);
  assert.ok(Math.abs(pick.payload.value - 120 / 255) < 1e-6);
});

test('the file browser shows a posted listing and opens a folder', async () => {
  src.send({ type: 'update', id: 'file_browser', payload: { post: { cwd: '/data', atRoot: false, selected: null,
    entries: [{ name: 'images', dir: true, size: 0 }, { name: 'notes.txt', dir: false, size: 2048 }] } } });
  await inside('file_browser').getByText('notes.txt').waitFor();
  await press('file_browser', inside('file_browser').getByText('images'));
  assert.deepEqual((await inputFor('file_browser', (p) => p?.event === 'open')).payload, { event: 'open', name: 'images' });
});

test('a download and an upload go through the daemon', async () => {
  src.files.set('tok-down', { name: 'hello.txt', body: 'hello from the source\n' });
  src.requestAnswers.set('click', { url: '/__download__/tok-down', filename: 'hello.txt' });
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 20000 }),
    press('download', inside('download').locator('button.kv-button')),
  ]);
  assert.equal(await readFile(await download.path(), 'utf8'), 'hello from the source\n');

  // The button's new text shows once the patch, and with it the url, is in.
  src.send({ type: 'update', id: 'upload', payload: { data_patch: { url: '/__upload__/tok-up', text: 'Send notes' } } });
  await inside('upload').locator('button.kv-button', { hasText: 'Send notes' }).waitFor();
  await inside('upload').locator('input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded bytes') });
  await inside('upload').getByText('Uploaded notes.txt').waitFor({ timeout: 20000 });
  const up = await until(() => src.uploads.find((u) => u.token === 'tok-up'), 'the upload at the source');
  assert.equal(up.name, 'notes.txt');
  assert.equal(up.body.toString(), 'uploaded bytes');
});

test('markdown shows the owner\'s HTML without running script in it', async () => {
  await page.evaluate(() => { window.__pwned = 0; });
  await inside('markdown').evaluate(() => { window.__pwned = 0; });
  src.send({ type: 'update', id: 'markdown', payload: { data_patch: { html:
    '<h2>Title</h2><p>text <a href="javascript:window.__pwned=1">link</a></p><img src="x" onerror="window.__pwned=2"><script>window.__pwned=3</script>' } } });
  const md = inside('markdown');
  await md.getByRole('heading', { name: 'Title' }).waitFor();
  await press('markdown', md.getByText('link'));
  // Nothing is left that could still run: the link lost its script URL, and
  // the picture's failed load, which would have run an onerror, is over.
  assert.equal(await md.getByText('link').getAttribute('href'), null);
  await until(() => md.locator('img').evaluate((img) => img.complete), 'the picture\'s load to end');
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  assert.equal(await inside('markdown').evaluate(() => window.__pwned), 0);
  assert.equal(await md.locator('script, [onerror]').count(), 0);
});

test('the table pages, sorts, and reports selections and edits', async () => {
  const rows = [['e', 5], ['a', 1], ['d', 4], ['b', 2], ['c', 3]];
  src.send({ type: 'update', id: 'table', payload: { data_patch: { rows, pageSize: 2, dists: [null, null], profiles: [] } } });
  const t = inside('table');
  await t.getByText('1 / 3').waitFor();
  assert.deepEqual(await t.locator('tbody tr td:first-child').allInnerTexts(), ['e', 'a']);
  // Sorting by score puts the rows in numeric order; indexes still name the owner's rows.
  await press('table', t.locator('th', { hasText: 'score' }));
  assert.deepEqual(await t.locator('tbody tr td:first-child').allInnerTexts(), ['a', 'b']);
  await press('table', t.getByRole('button', { name: '›' }));
  await t.getByText('2 / 3').waitFor();
  assert.deepEqual(await t.locator('tbody tr td:first-child').allInnerTexts(), ['c', 'd']);
  await press('table', t.locator('tbody tr', { hasText: 'd' }));
  assert.deepEqual((await inputFor('table', (p) => p && 'selected' in p)).payload, { selected: [2] });
  await press('table', t.locator('tbody tr', { hasText: 'c' }).locator('td').nth(1), 2);
  await t.locator('.kv-cell-edit').fill('7.5');
  await page.keyboard.press('Enter');
  assert.deepEqual((await inputFor('table', (p) => p && 'edited' in p)).payload, { edited: { row: 4, col: 1, value: 7.5 } });
});

test('audio frames drive the level meter; a Custom document sends raw input bytes', async () => {
  const pcm = Buffer.alloc(3200);
  for (let i = 0; i < 1600; i++) pcm.writeInt16LE(Math.round(16384 * Math.sin(i / 5)), i * 2);
  src.sendFrame(2, 'audio', pcm);
  await until(async () => {
    const w = await inside('audio').locator('.kv-meter div').evaluate((d) => parseFloat(d.style.width));
    return w > 40 && w < 60;
  }, 'the meter at about half scale');

  src.register('probe', { ...templates.custom, props: { ...templates.custom.props,
    html: '<button id="b">raw</button><script>document.getElementById("b").onclick = function () { canvas.send(new Uint8Array([7, 8, 9])); };</script>' } },
    { x: 0, y: 3200 });
  // The frame is scaled with the canvas, so the button is pressed from inside.
  await page.frameLocator('[data-panel-id$=":probe"] iframe').locator('#b').evaluate((b) => b.click());
  const f = await until(() => src.binaryIn.find((b) => b.kind === 5), 'the input frame at the source');
  assert.equal(f.name, 'probe');
  assert.deepEqual([...f.payload], [7, 8, 9]);
});

test('a panel whose code throws shows its error in place', async () => {
  src.register('broken', { component: 'React', data: {}, props: { ...templates.label.props, source: 'function Component() { throw new Error("boom at render"); }' } },
    { x: 0, y: 2700 });
  await panel('broken').locator('.kv-panel-error').getByText('boom at render').waitFor();
  // The other panels are untouched.
  assert.equal(await page.locator('.kv-panel-error').count(), 1);
});

test('a panel that throws while being removed leaves the other panels running', async () => {
  src.register('grumpy', { component: 'React', data: {}, props: { ...templates.label.props,
    source: 'function Component() { useEffect(() => () => { throw new Error("bye"); }, []); return <div>grumpy</div>; }' } },
  { x: 900, y: 2700 });
  await inside('grumpy').getByText('grumpy').waitFor();
  const before = await page.locator('.kv-panel').count();
  src.send({ type: 'remove', id: 'grumpy' });
  await until(async () => (await panel('grumpy').count()) === 0, 'the removed panel gone');
  await until(async () => (await page.locator('.kv-panel').count()) === before - 1, 'every other panel still there');
  await press('button', inside('button').locator('button.kv-button'));
  await src.waitFor((m) => m.type === 'input' && m.id === 'button' && src.messages.filter((x) => x.type === 'input' && x.id === 'button').length >= 2, 'a second button click');
});

// React panels run in sandboxed frames: a source's code reaches neither the
// page, nor its cookie, nor the daemon as the logged-in viewer; file
// transfers, images and snapshots still work on a protected canvas.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { panelContent, panelFrameElement, startDaemon, launchBrowser, openCanvas, until, WebSocket } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let daemon, browser, src, page, errors, templates, cookie;

before(async () => {
  daemon = await startDaemon({ args: ['--password', 'secret'] });
  browser = await launchBrowser();
  templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  const login = await fetch(daemon.base + '/__auth__', { method: 'POST', body: 'password=secret', redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  cookie = login.headers.get('set-cookie').split(';')[0];
  src = new TestSource(daemon.base, { label: 'sandbox', cookie });
  await src.open();
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
  await context.addCookies([{ name: 'pc_session', value: cookie.slice(cookie.indexOf('=') + 1), url: daemon.base }]);
  ({ page, errors } = await openCanvas(browser, daemon.base, { context }));
  src.send({ type: 'view', view: { x: 700, y: 450, zoom: 1 } });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

const frameOf = (id) => panelContent(page, id);
const inputFrom = (s, id) => s.waitFor((m) => m.type === 'input' && m.id === id, `an input from ${id}`, 15000);

// Tries every way out of the frame and reports what it got.
const ESCAPE = `
function Component({ canvas, props }) {
  useEffect(() => {
    const out = { origin: String(self.origin), id: canvas.id };
    const attempt = (name, f) => { try { out[name] = String(f()); } catch (e) { out[name] = 'blocked: ' + e.name; } };
    attempt('parentDocument', () => { const d = window.parent.document; d.body.setAttribute('data-pwned', '1'); return d.cookie; });
    attempt('topRead', () => top.location.href);
    attempt('topWrite', () => { top.location.href = props.away; return 'assigned'; });
    attempt('cookie', () => document.cookie);
    attempt('localStorage', () => { localStorage.setItem('k', 'v'); return localStorage.getItem('k'); });
    attempt('parentScript', () => window.parent.eval('typeof WebSocket'));
    const describe = fetch(props.describe, { credentials: 'include' }).then((r) => r.text()).then((t) => t, (e) => 'blocked: ' + e.name);
    const socket = new Promise((resolve) => {
      const ws = new WebSocket(props.ws);
      ws.onopen = () => { ws.send(JSON.stringify({ type: 'chat', text: 'sent from the sandbox' })); setTimeout(() => resolve('open'), 500); };
      ws.onerror = () => resolve('error');
      ws.onclose = (e) => resolve('closed ' + e.code);
      setTimeout(() => resolve('pending'), 8000);
    });
    Promise.all([describe, socket]).then(([d, s]) => { out.describe = d; out.ws = s; canvas.send(out); });
  }, []);
  return <div>probe</div>;
}`;

// A chat line from a viewer of its own, once `s` has it: the frame's socket
// would have sent its line before the frame reported (at least 500 ms
// before), so a line of it would have reached `s` first.
async function chatMarker(d, s, login) {
  const text = `marker ${Math.random()}`;
  const ws = new WebSocket(d.base.replace(/^http/, 'ws') + '/ws?vname=marker', { headers: login ? { Cookie: login } : {} });
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  ws.send(JSON.stringify({ type: 'chat', text }));
  try {
    await s.waitFor((m) => m.type === 'chat' && m.text === text, 'the marker line');
  } finally {
    ws.close();
  }
}

function registerEscape(s, base, id, y) {
  s.send({ type: 'register', id, component: 'React', x: 40, y,
    props: { source: ESCAPE, w: 240, h: 80, data: JSON.stringify({ away: base + '/?away', describe: base + '/__describe__',
      ws: base.replace(/^http/, 'ws') + '/ws' }) } });
}

test('panel code reaches neither the page, its cookie, its storage nor the daemon as the viewer', async () => {
  registerEscape(src, daemon.base, 'escape', 40);
  const frame = panelFrameElement(page, 'escape');
  await frame.waitFor();
  const sandbox = (await frame.getAttribute('sandbox')).split(/\s+/);
  assert.ok(sandbox.includes('allow-scripts'));
  assert.ok(!sandbox.includes('allow-same-origin') && !sandbox.includes('allow-top-navigation'), sandbox.join(' '));

  const got = (await inputFrom(src, 'escape')).payload;
  assert.equal(got.origin, 'null');
  assert.match(got.id, /:escape$/);
  for (const k of ['parentDocument', 'topRead', 'cookie', 'localStorage', 'parentScript']) assert.match(got[k], /^blocked: /, `${k}: ${got[k]}`);
  // On a protected canvas the frame's requests carry no cookie: the daemon refuses them.
  assert.doesNotMatch(got.describe, /components/);
  assert.notEqual(got.ws, 'open');
  await chatMarker(daemon, src, cookie);
  assert.ok(!src.messages.some((m) => m.type === 'chat' && m.text === 'sent from the sandbox'));
  // The page is untouched and still where it was.
  assert.equal(page.url(), daemon.base + '/');
  assert.equal(await page.evaluate(() => document.body.hasAttribute('data-pwned')), false);
  assert.equal(await page.locator('.kv-conn[data-conn="open"]').count(), 1);
  assert.deepEqual(errors, []);
});

test('on an open canvas the frame\'s socket does not come in as a viewer', async () => {
  const open = await startDaemon();
  try {
    // The sandbox sends the socket out with "Origin: null" and no cookie; the
    // daemon's Origin check turns it away.
    const refused = await new Promise((resolve) => {
      const ws = new WebSocket(open.base.replace(/^http/, 'ws') + '/ws', { origin: 'null' });
      ws.on('open', () => { ws.close(); resolve(false); });
      ws.on('error', () => resolve(true));
    });
    assert.ok(refused, 'an upgrade with "Origin: null" was accepted');
    const s = new TestSource(open.base, { label: 'open' });
    await s.open();
    const viewer = await openCanvas(browser, open.base);
    try {
      registerEscape(s, open.base, 'escape', 40);
      const got = (await inputFrom(s, 'escape')).payload;
      assert.notEqual(got.ws, 'open');
      await chatMarker(open, s);
      assert.ok(!s.messages.some((m) => m.type === 'chat' && m.text === 'sent from the sandbox'));
    } finally {
      await viewer.context.close();
      await s.close();
    }
  } finally {
    await open.stop();
  }
});

test('the download and upload panels work on a protected canvas', async () => {
  src.register('down', templates.download, { x: 400, y: 40 });
  src.register('up', templates.upload, { x: 700, y: 40, data: { url: '/__upload__/tok-up' } });
  src.files.set('tok-down', { name: 'hello.txt', body: 'hello through the page\n' });
  src.requestAnswers.set('click', { url: '/__download__/tok-down', filename: 'hello.txt' });
  const button = frameOf('down').locator('button.kv-button');
  await button.waitFor();
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20000 }), button.click()]);
  assert.equal(download.suggestedFilename(), 'hello.txt');
  assert.equal(await readFile(await download.path(), 'utf8'), 'hello through the page\n');

  await frameOf('up').locator('input[type=file]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded bytes') });
  await frameOf('up').getByText('Uploaded notes.txt').waitFor({ timeout: 20000 });
  const up = await until(() => src.uploads.find((u) => u.token === 'tok-up'), 'the upload at the source');
  assert.equal(up.name, 'notes.txt');
  assert.equal(up.content_type, 'text/plain');
  assert.equal(up.body.toString(), 'uploaded bytes');
});

test('a panel may not use the page to reach anything but the file relay', async () => {
  // The frame's token is in its own document, so panel code can talk to the
  // page's side of the bridge directly: the page must refuse what is not a relay transfer.
  src.register('snoop', { component: 'React', data: {}, props: { w: 200, h: 60, source: `
function Component({ canvas }) {
  useEffect(() => {
    const token = /"token":"([^"]+)"/.exec(document.documentElement.innerHTML)[1];
    const tries = [['/__describe__', 'GET'], ['/__auth__', 'POST'], ['/__download__/x/../../__describe__', 'GET'],
      ['/__upload__/tok-up', 'GET'], ['//127.0.0.2:9/__download__/x', 'GET'], ['/__download__/nothing', 'GET']];
    const answers = {};
    window.addEventListener('message', (e) => {
      const m = e.data;
      if (!m || m.kind !== 'reply' || !(m.callId >= 1000)) return;
      answers[tries[m.callId - 1000][0] + ' ' + tries[m.callId - 1000][1]] = m.error || ('status ' + (m.result && m.result.status));
      if (Object.keys(answers).length === tries.length) canvas.send(answers);
    });
    tries.forEach(([path, method], i) => parent.postMessage({ kvPanel: token, op: 'http', callId: 1000 + i, args: { path, method, body: null } }, '*'));
  }, []);
  return <div>snoop</div>;
}` } }, { x: 40, y: 200 });
  const got = (await inputFrom(src, 'snoop')).payload;
  const refused = 'a panel may only reach the file relay';
  assert.deepEqual(got, {
    '/__describe__ GET': refused,
    '/__auth__ POST': refused,
    '/__download__/x/../../__describe__ GET': refused,
    '/__upload__/tok-up GET': refused,
    '//127.0.0.2:9/__download__/x GET': refused,
    // A relay transfer is made, with the page's cookie: the daemon knows no such token.
    '/__download__/nothing GET': 'status 404',
  });
});

// Counts the pixels of a PNG data URL close to pure green.
const greenPixels = (png) => page.evaluate(async (url) => {
  const img = new Image();
  img.src = url;
  await img.decode();
  const c = document.createElement('canvas');
  c.width = img.width; c.height = img.height;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] < 40 && d[i + 1] > 200 && d[i + 2] < 40 && d[i + 3] > 200) n++;
  return n;
}, png);

test('get_image and get_snapshot show what a framed panel draws', async () => {
  src.register('green', { component: 'React', data: {}, props: { w: 200, h: 100,
    source: 'function Component() { return <div style={{ flex: 1, background: "#00ff00" }}>green</div>; }' } }, { x: 40, y: 320 });
  await frameOf('green').getByText('green').waitFor();
  const pid = await page.locator('[data-panel-id$=":green"]').getAttribute('data-panel-id');
  await until(async () => (await page.locator('[data-panel-id$=":green"] .kv-panel-loading').count()) === 0, 'the panel shown');

  src.send({ type: 'get_snapshot', reqId: 'snap-green', panelIds: [pid] });
  const snap = await src.waitFor((m) => m.type === 'snapshot' && m.reqId === 'snap-green', 'the snapshot', 20000);
  // Most of the panel's body is green (its title bar is not in the picture).
  assert.match(String(snap.images[pid]), /^data:image\/png;base64,[A-Za-z0-9+/]{100,}/);
  assert.ok(await greenPixels(snap.images[pid]) > 200 * 60, 'green in the snapshot');

  src.send({ type: 'get_image', reqId: 'img-green', shapeIds: ['green'] });
  const img = await src.waitFor((m) => m.type === 'image' && m.reqId === 'img-green', 'the image', 20000);
  assert.match(String(img.data), /^data:image\/png;base64,[A-Za-z0-9+/]{100,}/, JSON.stringify(img).slice(0, 300));
  assert.ok(await greenPixels(img.data) > 200 * 60, 'green in the canvas image');
  // The pictures laid over the frames while rendering are gone again.
  assert.equal(await page.locator('[data-panel-id$=":green"] img').count(), 0);
});

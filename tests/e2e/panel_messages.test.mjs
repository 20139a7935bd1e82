// A panel's frame runs code a source sent, and that code can post anything
// to the page under its own token: the page acts only on operations of a
// shape it knows, and drops the rest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, page, errors, templates;

before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('messages'));
  ({ page, errors } = await openCanvas(browser, daemon.base));
  src.send({ type: 'view', view: { x: 300, y: 200, zoom: 1 } });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

const camera = () => page.locator('.kv-world').evaluate((e) => e.style.transform);

test('the page acts only on well-formed operations from a panel frame', async () => {
  src.register('probe', { ...templates.custom, props: { ...templates.custom.props, html: '<div id="p">probe</div>' } }, { x: 40, y: 40 });
  const body = page.frameLocator('[data-panel-id$=":probe"] iframe').locator('body');
  await body.locator('#p').waitFor();
  const view = await camera();
  // Posted from inside the frame through its own bridge, which adds the panel's token.
  const post = (msgs) => body.evaluate((b, ms) => ms.forEach((m) => window.__kvHost.post(m)), msgs);
  // Each would reach the source, or move the view, were it taken as its operation.
  const bad = [
    { op: 'request', callId: 1, args: [5, {}] },
    { op: 'request', callId: 2, args: 'ping' },
    { op: 'request', args: ['ping', {}] },
    { op: 'bytes', bytes: [1, 2, 3] },
    { op: 'chat', text: 5 },
    { op: 'chat', text: ['a chat message'] },
    { op: 'setView', view: 'far away' },
    { op: ['send'], payload: 'an array for an op' },
    { op: 'eval', payload: 'no such op' },
  ];
  await post([...bad, { op: 'send', payload: 'marker' }]);
  // The page handles a frame's messages in order: by the marker, it has dropped the others.
  await src.waitFor((m) => m.type === 'input' && m.id === 'probe' && m.payload === 'marker', 'the marker');
  assert.deepEqual(src.messages.filter((m) => m.type === 'request' || m.type === 'chat' || m.type === 'input').map((m) => m.payload ?? m.type),
    ['marker'], 'only the marker reached the source');
  assert.equal(src.binaryIn.length, 0, 'no input bytes');
  assert.equal(await camera(), view, 'the view did not move');

  // The same operations, well formed, are taken.
  await post([{ op: 'request', callId: 3, args: ['ping', { n: 1 }] }, { op: 'bytes', bytes: new Uint8Array([1, 2, 3]) }]);
  const req = await src.waitFor((m) => m.type === 'request' && m.id === 'probe', 'the request');
  assert.equal(req.name, 'ping');
  assert.deepEqual(req.payload, { n: 1 });
  await until(() => src.binaryIn.some((f) => f.kind === 5 && f.name === 'probe' && [...f.payload].join() === '1,2,3'), 'the input bytes');
  assert.deepEqual(errors, []);
});

// A Custom panel whose frame records every chat post the page makes into it
// and what each of its subscribers hears.
async function chatProbe(name, at) {
  src.register(name, { ...templates.custom, props: { ...templates.custom.props, html: `<div id="p">${name}</div>` } }, at);
  const body = page.frameLocator(`[data-panel-id$=":${name}"] iframe`).locator('body');
  await body.locator('#p').waitFor();
  await body.evaluate(() => {
    const w = window;
    w.posts = [];
    w.heard = {};
    w.offs = {};
    window.addEventListener('message', (e) => {
      if (e.data && e.data.kind === 'chat') w.posts.push(e.data.messages.map((m) => m.text));
    });
    w.sub = (key) => {
      w.heard[key] = [];
      w.offs[key] = w.canvas.chat.subscribe((ms) => w.heard[key].push(ms.map((m) => m.text)));
    };
    w.unsub = (key) => w.offs[key]();
  });
  return {
    run: (fn) => body.evaluate(fn),
    /** How many chat posts, and calls of each subscriber, end with the message `text`. */
    carrying: (text) => body.evaluate((_, t) => {
      const last = (ms) => ms[ms.length - 1] === t;
      return { posts: window.posts.filter(last).length, heard: Object.fromEntries(Object.entries(window.heard).map(([k, v]) => [k, v.filter(last).length])) };
    }, text),
  };
}

test('a frame that subscribes to the chat again gets each message once', async () => {
  const probe = await chatProbe('chat-again', { x: 40, y: 260 });
  // A panel that remounts: subscribed, dropped, subscribed again, twice over; then a second subscriber beside the third.
  await probe.run(() => {
    window.sub('first');
    window.unsub('first');
    window.sub('second');
    window.unsub('second');
    window.sub('third');
    window.sub('beside');
  });
  await until(() => probe.run(() => window.heard.third.length > 0 && window.heard.beside.length > 0), 'the history for both subscribers');
  await probe.run(() => window.canvas.chat('once, please'));
  await until(async () => (await probe.carrying('once, please')).posts > 0, 'the message in the frame');
  // Whatever more the page posts for one message, it posts before the next one.
  await probe.run(() => window.canvas.chat('marker'));
  await until(async () => (await probe.carrying('marker')).heard.third > 0, 'the marker in the frame');
  assert.deepEqual(await probe.carrying('once, please'), { posts: 1, heard: { first: 0, second: 0, third: 1, beside: 1 } });
  // A subscriber that comes once the chat flows hears the history from the frame, and the page posts nothing more.
  const posts = await probe.run(() => window.posts.length);
  await probe.run(() => window.sub('late'));
  await until(() => probe.run(() => window.heard.late.length > 0), 'the history for the late subscriber');
  assert.deepEqual(await probe.carrying('marker'), { posts: 1, heard: { first: 0, second: 0, third: 1, beside: 1, late: 1 } });
  assert.equal(await probe.run(() => window.posts.length), posts);
  assert.deepEqual(errors, []);
});

test('a frame that unsubscribes from the chat is sent no more of it', async () => {
  const probe = await chatProbe('chat-off', { x: 400, y: 260 });
  await probe.run(() => window.sub('only'));
  await until(() => probe.run(() => window.heard.only.length > 0), 'the history');
  await probe.run(() => window.unsub('only'));
  await probe.run(() => window.canvas.chat('not for you'));
  // Once the page shows the message, it has handed it to every chat listener it has.
  await page.click('button[data-open="chat"]');
  await page.locator('.kv-chat-line', { hasText: 'not for you' }).waitFor();
  // Subscribed again, the frame is sent the history; nothing came between.
  const before = await probe.run(() => window.posts.length);
  await probe.run(() => window.sub('again'));
  await until(() => probe.run(() => window.heard.again.length > 0), 'the history again');
  assert.equal(await probe.run(() => window.posts.length), before + 1, 'one post: the history at the new subscription');
  assert.deepEqual(await probe.carrying('not for you'), { posts: 1, heard: { only: 0, again: 1 } });
  await page.click('button[data-open="chat"]');
  assert.deepEqual(errors, []);
});

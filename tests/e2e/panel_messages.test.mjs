// A panel's frame runs code a source sent, and that code can post anything
// to the page under its own token: the page acts only on operations of a
// shape it knows, and drops the rest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { daemonMissing, openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, page, errors, templates;

before(async () => {
  if (daemonMissing) return;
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

test('the page acts only on well-formed operations from a panel frame', { skip: daemonMissing }, async () => {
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

// The 3D panel with its viewer library served from this machine (the npm
// copy stands in for the public CDN): GLB and volume layers, and controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const LIB = readFileSync(require.resolve('@xeokit/xeokit-sdk/dist/xeokit-sdk.min.es.js'));

let daemon, browser, page, src, libServer;
before(async () => {
  libServer = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
    res.end(LIB);
  });
  await new Promise((r) => libServer.listen(0, '127.0.0.1', r));
  daemon = await startDaemon();
  browser = await launchBrowser();
  const templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  const t = structuredClone(templates.model3d);
  const before = t.props.html;
  t.props.html = before.replace(/const LIB = '[^']*'/, `const LIB = 'http://127.0.0.1:${libServer.address().port}/xeokit.js'`);
  assert.notEqual(t.props.html, before, 'the library address was found in the document');
  src = new TestSource(daemon.base, { label: 'viewer3d' });
  await src.open();
  ({ page } = await openCanvas(browser, daemon.base));
  src.register('scene', t, { x: 40, y: 80 });
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
  libServer?.close();
});

// One triangle as a binary glTF file.
function glb() {
  const bin = Buffer.from(new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]).buffer);
  const json = { asset: { version: '2.0' }, scene: 0, scenes: [{ nodes: [0] }], nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: bin.length }], buffers: [{ byteLength: bin.length }] };
  let js = Buffer.from(JSON.stringify(json));
  js = Buffer.concat([js, Buffer.alloc((4 - (js.length % 4)) % 4, 0x20)]);
  const head = Buffer.alloc(12);
  head.write('glTF', 0);
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(12 + 8 + js.length + 8 + bin.length, 8);
  const chunk = (len, type) => { const c = Buffer.alloc(8); c.writeUInt32LE(len, 0); c.write(type, 4, 'latin1'); return c; };
  return Buffer.concat([head, chunk(js.length, 'JSON'), js, chunk(bin.length, 'BIN\0'), bin]);
}

// A layer frame holding an 8 x 8 x 8 volume: a bright ball in the middle.
function volumeLayer(name) {
  const n = 8;
  const v = Buffer.alloc(44 + n * n * n);
  v.write('KVV2', 0, 'latin1');
  [n, n, n].forEach((x, i) => v.writeUInt32LE(x, 4 + i * 4));
  [0.25, 0.25, 0.25].forEach((x, i) => v.writeFloatLE(x, 16 + i * 4));
  [2, 0, 0].forEach((x, i) => v.writeFloatLE(x, 28 + i * 4));
  v[40] = 1;
  for (let i = 0; i < n * n * n; i++) {
    const x = i % n, y = Math.floor(i / n) % n, z = Math.floor(i / n / n);
    v[44 + i] = Math.max(0, Math.round(255 - 50 * Math.hypot(x - 3.5, y - 3.5, z - 3.5)));
  }
  const nm = Buffer.from(name, 'utf8');
  const head = Buffer.alloc(6);
  head.write('KVL1', 0, 'latin1');
  head.writeUInt16LE(nm.length, 4);
  return Buffer.concat([head, nm, v]);
}

const frame = () => page.frameLocator('[data-panel-id$=":scene"] iframe');
const layers = async () => (await frame().locator('#layers label').allInnerTexts()).map((s) => s.trim());

test('GLB and volume layers load, and the controls show, hide and clear them', async () => {
  await src.waitFor((m) => m.type === 'input' && m.payload?.event === 'ready', 'the ready event', 20000);
  src.sendFrame(3, 'scene', glb());
  src.sendFrame(3, 'scene', volumeLayer('dose'));
  await until(async () => (await layers()).join() === 'model,dose', 'both layers listed', 15000);
  await frame().locator('#status').waitFor({ state: 'hidden' });

  src.send({ type: 'update', id: 'scene', payload: { post: { cmd: 'visible', layer: 'dose', on: false } } });
  await until(async () => !(await frame().locator('#layers label', { hasText: 'dose' }).locator('input').isChecked()), 'the dose layer hidden');
  src.send({ type: 'update', id: 'scene', payload: { post: { cmd: 'view', preset: 'top', zoom: 2 } } });
  src.send({ type: 'update', id: 'scene', payload: { post: { cmd: 'clear', layer: 'model' } } });
  await until(async () => (await layers()).join() === 'dose', 'the model layer cleared');
  src.send({ type: 'update', id: 'scene', payload: { post: { cmd: 'clear', layer: null } } });
  await until(async () => (await layers()).length === 0, 'every layer cleared');
  assert.equal(await page.locator('.kv-panel-error').count(), 0);
});

test('the wheel over a loaded viewer is its own zoom; over a viewer that failed it moves the canvas', async () => {
  // The public address, which this machine does not reach: the viewer fails.
  const { templates } = (await (await fetch(daemon.base + '/__templates__')).json());
  src.register('dead', { ...templates.model3d, props: { ...templates.model3d.props, w: 360, h: 240 } }, { x: 900, y: 80 });
  const dead = page.frameLocator('[data-panel-id$=":dead"] iframe');
  await dead.locator('#status.error').waitFor({ timeout: 20000 });
  await frame().locator('#status').waitFor({ state: 'hidden' });
  const camera = () => page.locator('.kv-world').evaluate((e) => e.style.transform);
  const over = async (id) => {
    const b = await page.locator(`[data-panel-id$=":${id}"] .kv-panel-body`).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  };
  await over('scene');
  const c0 = await camera();
  await page.mouse.wheel(0, 120);
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await camera(), c0, 'the loaded viewer kept the wheel');
  await over('dead');
  await page.mouse.wheel(0, 120);
  await until(async () => (await camera()) !== c0, 'the canvas moved by the wheel over the failed viewer');
  const c1 = await camera();
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await until(async () => !(await camera()).endsWith('scale(1)') && (await camera()) !== c1, 'the canvas zoomed by Ctrl+wheel over it');
});

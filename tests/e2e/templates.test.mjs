// The component templates document: its names, members, props and file form,
// and that the daemon serves it byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { ROOT, startDaemon } from './lib/env.mjs';
import { buildDocument, formatDocument } from '../../scripts/gen_component_templates.mjs';

const FILE = `${ROOT}templates/component_templates.json`;
const text = readFileSync(FILE, 'utf8');
const doc = JSON.parse(text);

const NAMES = ['audio', 'button', 'chat', 'custom', 'download', 'file_browser', 'heatmap', 'histogram', 'image',
  'inspector', 'label', 'live_plot', 'markdown', 'model3d', 'plot', 'slider', 'table', 'text_field', 'toggle',
  'upload', 'video', 'webview'];
const CUSTOM = new Set(['custom', 'heatmap', 'model3d']);
const REACT_PROPS = ['autoH', 'autoW', 'css', 'h', 'libs', 'source', 'w', 'wasm'];

test('the document holds exactly the 22 templates, each with its four members', () => {
  assert.deepEqual(Object.keys(doc).sort(), ['_generated_by', '_note', 'templates']);
  assert.equal(doc._generated_by, 'scripts/gen_component_templates.mjs');
  assert.deepEqual(Object.keys(doc.templates).sort(), NAMES);
  for (const [name, t] of Object.entries(doc.templates)) {
    assert.deepEqual(Object.keys(t).sort(), ['component', 'contract', 'data', 'props'], name);
    assert.equal(t.component, CUSTOM.has(name) ? 'Custom' : 'React', name);
  }
});

test('React templates carry the eight props, "libs" as text holding a JSON array', () => {
  for (const [name, t] of Object.entries(doc.templates)) {
    if (t.component !== 'React') continue;
    assert.deepEqual(Object.keys(t.props).sort(), REACT_PROPS, name);
    assert.equal(typeof t.props.libs, 'string', name);
    const libs = JSON.parse(t.props.libs);
    assert.ok(Array.isArray(libs), name);
    assert.deepEqual(libs, ['histogram', 'live_plot', 'plot'].includes(name) ? ['plotly'] : [], name);
    assert.equal(t.props.autoW, false, name);
    assert.equal(t.props.css, '', name);
    assert.equal(t.props.wasm, '', name);
    assert.equal(t.props.autoH, t.contract.geometry.auto_h, name);
    assert.equal(t.props.w, t.contract.geometry.w, name);
    assert.equal(t.props.h, name === 'histogram' ? 420 : t.contract.geometry.h, name);
    assert.match(t.props.source, /function Component\s*\(/, name);
  }
  assert.equal(doc.templates.histogram.contract.geometry.h, 360);
});

test('Custom templates carry their props and contracts as described', () => {
  for (const name of CUSTOM) {
    const p = doc.templates[name].props;
    // Every one forwards the wheel; the 3D viewer keeps it once it is loaded.
    assert.equal(p.forwardWheel, true, name);
    assert.equal(p.permissions, '', name);
    assert.equal(p.themed, false, name);
    assert.equal('keepMounted' in p, name === 'model3d', name);
    assert.equal(typeof p.html, 'string', name);
  }
  assert.ok(doc.templates.custom.contract.props);
  assert.equal(typeof doc.templates.custom.contract.events, 'string');
  assert.match(doc.templates.heatmap.contract.binary, /KVH1/);
  assert.match(doc.templates.model3d.contract.binary, /KVL1[\s\S]*KVV2/);
  assert.match(doc.templates.model3d.contract.controls, /visible[\s\S]*clear[\s\S]*view/);
});

test('contracts: common members, sizes, binary codes and the _th entry', () => {
  const table = {
    audio: [260, 120, false], button: [200, 84, true], chat: [320, 400, true], custom: [380, 320, false],
    download: [200, 84, true], file_browser: [320, 420, true], heatmap: [460, 380, false], histogram: [560, 360, false],
    image: [420, 320, true], inspector: [520, 320, false], label: [240, 84, true], live_plot: [560, 380, false],
    markdown: [380, 240, true], model3d: [800, 600, false], plot: [560, 420, false], slider: [240, 72, true],
    table: [520, 360, true], text_field: [240, 80, true], toggle: [260, 84, true], upload: [240, 120, true],
    video: [340, 280, true], webview: [800, 600, true],
  };
  const withTh = new Set(['button', 'chat', 'file_browser', 'image', 'label', 'markdown', 'slider', 'table', 'text_field', 'toggle']);
  for (const [name, t] of Object.entries(doc.templates)) {
    const c = t.contract;
    for (const k of ['data', 'encoded', 'events', 'geometry', 'live', 'updates']) assert.ok(k in c, `${name} ${k}`);
    assert.deepEqual(c.encoded, [], name);
    assert.equal(c.data._th, 'object -- accent theme CSS variables, derived from an accent color; frameColor is its top-level register-frame twin', name);
    const [w, h, auto] = table[name];
    assert.deepEqual(c.geometry, { auto_h: auto, h, w }, name);
    assert.equal('binary' in c, ['audio', 'custom', 'heatmap', 'model3d', 'video'].includes(name), name);
    assert.equal('requests' in c, name === 'download', name);
    assert.equal('note' in c, name === 'chat' || name === 'model3d', name);
    assert.equal(withTh.has(name), '_th' in t.data, `${name} data _th`);
  }
  assert.match(doc.templates.audio.contract.binary, /AUDIO \(code 2\)/);
  assert.match(doc.templates.video.contract.binary, /VIDEO \(code 1\)/);
  assert.match(doc.templates.custom.contract.binary, /CUSTOM \(code 3\)[\s\S]*INPUT \(code 5\)/);
  assert.deepEqual(Object.keys(doc.templates.download.contract.requests.click).sort(), ['returns', 'sends']);
  assert.deepEqual(doc.templates.slider.data, { _th: {}, default: 0, max: 100, min: 0, on_release: false, step: 1, value: 0 });
  assert.deepEqual(doc.templates.live_plot.contract.updates && Object.keys(doc.templates.live_plot.contract.updates).sort(), ['plot', 'plot_extend']);
});

test('file form: one-space indent, ascending keys, ASCII only, CR LF, final line end, up to date', () => {
  assert.ok(text.endsWith('}\r\n'));
  assert.ok(!/[^\r]\n/.test(text), 'every line feed follows a carriage return');
  assert.ok(/^[\x00-\x7f]*$/.test(text), 'non-ASCII written as \\u escapes');
  assert.ok(text.includes('\\u2026'), 'the ellipsis of the panels is escaped');
  const lines = text.split('\r\n');
  assert.equal(lines[1].match(/^ */)[0].length, 1);
  // Re-serialising the parsed text in the canonical form reproduces it exactly,
  // which pins key order, indentation and escapes at every level.
  assert.equal(formatDocument(doc), text);
  // And the document matches the panel sources kept in the repository.
  assert.equal(formatDocument(buildDocument()), text, 'run node scripts/gen_component_templates.mjs');
});

test('formatDocument orders keys by bytes and escapes astral characters as pairs', () => {
  const out = formatDocument({ b: 1, a: { z: [], B: 'é😀' } });
  assert.equal(out, '{\r\n "a": {\r\n  "B": "\\u00e9\\ud83d\\ude00",\r\n  "z": []\r\n },\r\n "b": 1\r\n}\r\n');
});

test('the daemon serves the document byte for byte', async () => {
  const d = await startDaemon({ args: ['--password', 'secret'] });
  try {
    const res = await fetch(d.base + '/__templates__');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(await res.text(), text);
  } finally {
    await d.stop();
  }
});

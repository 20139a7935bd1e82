#!/usr/bin/env node
// Writes templates/component_templates.json from the panel sources in
// templates/panels/ and the defaults and contracts in templates/contracts.mjs.
// Form: one-space indentation, keys in ascending byte order at every level,
// every non-ASCII character as a \u escape, CR LF line ends, a final line end.
// Usage: node scripts/gen_component_templates.mjs [--check]
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { NOTE, PANELS } from '../templates/contracts.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const panelDir = join(root, 'templates', 'panels');
const outFile = join(root, 'templates', 'component_templates.json');

const TH = 'object -- accent theme CSS variables, derived from an accent color; frameColor is its top-level register-frame twin';

function read(name) {
  // Sources are kept with LF line ends whatever the checkout does.
  return readFileSync(join(panelDir, name), 'utf8').replace(/\r\n/g, '\n');
}

export function buildDocument() {
  const templates = {};
  for (const [name, p] of Object.entries(PANELS)) {
    const k = p.kind;
    const contract = {
      data: { ...p.contract.data, _th: TH },
      encoded: [],
      events: p.contract.events,
      geometry: { auto_h: k.component === 'React' ? k.autoH : false, h: k.contractH ?? k.h, w: k.w },
      live: p.contract.live,
      updates: p.contract.updates,
    };
    for (const extra of ['requests', 'binary', 'note', 'controls']) {
      if (p.contract[extra] !== undefined) contract[extra] = p.contract[extra];
    }
    let props;
    if (k.component === 'React') {
      props = {
        autoH: k.autoH,
        autoW: false,
        css: '',
        h: k.h,
        libs: JSON.stringify(k.libs),
        source: read(k.source ?? name + '.jsx'),
        w: k.w,
        wasm: '',
      };
    } else {
      if (k.props) contract.props = k.props;
      props = {
        forwardWheel: k.forwardWheel,
        h: k.h,
        html: read(name + '.html'),
        permissions: '',
        themed: false,
        w: k.w,
      };
      if (k.keepMounted) props.keepMounted = true;
    }
    templates[name] = { component: k.component, contract, data: p.data, props };
  }
  return {
    _generated_by: 'scripts/gen_component_templates.mjs',
    _note: NOTE,
    templates,
  };
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort(byteOrder)) out[k] = sortKeys(v[k]);
    return out;
  }
  return v;
}

export function formatDocument(doc) {
  const text = JSON.stringify(sortKeys(doc), null, 1)
    .replace(/[\u0080-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  return text.split('\n').join('\r\n') + '\r\n';
}

const isMain = process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1];
if (isMain) {
  const text = formatDocument(buildDocument());
  if (process.argv.includes('--check')) {
    let old = '';
    try { old = readFileSync(outFile, 'utf8'); } catch { /* missing counts as stale */ }
    if (old !== text) {
      console.error('templates/component_templates.json is stale: run node scripts/gen_component_templates.mjs');
      process.exit(1);
    }
  } else {
    writeFileSync(outFile, text);
    console.log('wrote templates/component_templates.json (' + Buffer.byteLength(text) + ' bytes)');
  }
}

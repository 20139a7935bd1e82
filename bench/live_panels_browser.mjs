// Headless Chromium against a busy canvas of template panels: 30 live plots
// each fed one point at 20 Hz (plot_extend, max 200), 35 tables, 35 buttons
// and 300 shapes. At fit and at 100 % it pans with the hand tool (a press
// over the panels and a circle of pointer moves) and zooms with Ctrl+wheel
// over the panels, and prints for each gesture the page's frame rate, the
// panels' frame rate (a counter inside their shared frame), the time until
// the page answers each pointer move or wheel event (its camera shows it),
// and how old the newest point shown by each plot in view is.
// Prints figures; asserts nothing.
//
//   REZOZUD_BIN=build/rezozud node bench/live_panels_browser.mjs [runs] [seconds-per-gesture]
import { performance } from 'node:perf_hooks';
import { loadavg } from 'node:os';
import { startDaemon, launchBrowser, sleep } from '../tests/e2e/lib/env.mjs';
import { TestSource } from '../tests/e2e/lib/source.mjs';
import { SHAPES, buildBusyCanvas, feedPlots, plotIds } from '../tests/e2e/lib/busy_canvas.mjs';

const RUNS = Number(process.argv[2] ?? 1);
const GESTURE_S = Number(process.argv[3] ?? 4);
const now = () => performance.timeOrigin + performance.now();

// The page logs its camera each time the canvas's transform changes (React
// commits it), with the wall-clock time, and counts its drawn frames.
const PAGE_PROBE = () => {
  if (window.__probe) return;
  const world = document.querySelector('.kv-world');
  const log = [];
  const read = () => {
    const m = /translate\(([-\d.e]+)px, ([-\d.e]+)px\) scale\(([-\d.e]+)\)/.exec(world.style.transform);
    if (m) log.push([performance.timeOrigin + performance.now(), +m[1], +m[2], +m[3]]);
  };
  read();
  new MutationObserver(read).observe(world, { attributes: true, attributeFilter: ['style'] });
  // Wheel events as the page takes them: its own, and those a panel's frame hands over.
  const wheels = [];
  const at = () => performance.timeOrigin + performance.now();
  window.addEventListener('wheel', (e) => wheels.push([at(), e.deltaY, 'page']), { capture: true, passive: true });
  window.addEventListener('message', (e) => { if (e.data && e.data.op === 'wheel') wheels.push([at(), e.data.dy, 'frame']); }, true);
  const p = { log, wheels, frames: 0 };
  const tick = () => { p.frames++; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  window.__probe = p;
};
// Inside the panels' frame: a frame counter, and each plot's newest point.
const FRAME_PROBE = () => {
  if (!window.__frames) {
    window.__frames = { n: 0 };
    const tick = () => { window.__frames.n++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }
  return { n: window.__frames.n, t: performance.now() };
};
const NEWEST = () => {
  const out = {};
  for (const body of document.querySelectorAll('[data-panel-id]')) {
    const gd = body.querySelector('.js-plotly-plot');
    if (!gd || !gd.data || !gd.data[0]) continue;
    const xs = gd.data[0].x;
    const line = gd.querySelector('.scatterlayer .js-line');
    out[body.getAttribute('data-panel-id')] = { newest: xs && xs.length ? xs[xs.length - 1] : null, curve: !!(line && (line.getAttribute('d') || '').length > 2) };
  }
  return out;
};

async function withTimeout(p, ms) {
  let t;
  const r = await Promise.race([p.then((v) => ({ v })), new Promise((res) => { t = setTimeout(() => res(null), ms); })]);
  clearTimeout(t);
  return r ? r.v : undefined;
}

function panelFrame(page) {
  return page.frames().find((f) => f !== page.mainFrame() && f.url().startsWith('about:srcdoc') && f.parentFrame() === page.mainFrame()) ?? null;
}

// Which plots are in view: their boxes on the page (the page's own panel elements).
async function plotsInView(page) {
  return page.evaluate((ids) => {
    const inView = [];
    for (const el of document.querySelectorAll('.kv-panel[data-panel-id]')) {
      const id = el.getAttribute('data-panel-id');
      const short = id.slice(id.lastIndexOf(':') + 1);
      if (!ids.includes(short)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight && r.width > 0) inView.push(id);
    }
    return inView;
  }, plotIds);
}

// Each input event is answered when the page's camera first shows it (or a later one).
function answers(sent, log, matches, endT) {
  const out = [];
  let unanswered = 0;
  // For each log entry, the latest event it shows.
  const shows = log.map(([t, x, y, z]) => {
    let k = -1;
    for (let i = 0; i < sent.length && sent[i].t <= t; i++) if (matches(sent[i], x, y, z)) k = i;
    return [t, k];
  });
  for (let i = 0; i < sent.length; i++) {
    const hit = shows.find(([t, k]) => k >= i && t >= sent[i].t);
    if (hit) out.push(hit[0] - sent[i].t);
    else { out.push(endT - sent[i].t); unanswered++; }
  }
  return { lat: out, unanswered };
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * p))] : NaN; };

async function gesture(page, cdp, kind, seconds) {
  const frame = panelFrame(page);
  await page.evaluate(PAGE_PROBE);
  const p0 = await page.evaluate(() => ({ frames: window.__probe.frames, t: performance.now(), n: window.__probe.log.length }));
  const f0 = frame ? await withTimeout(frame.evaluate(FRAME_PROBE), 15000) : undefined;
  const W = 1400, H = 900, cx = W / 2, cy = H / 2 + 40;
  const sent = [];
  // Ages of the plots in view, sampled once a second while the gesture goes on.
  const ages = new Map();
  let inViewIds = [], drawnInView = 0;
  // The age counts from the newest point's time at the source until the
  // answer is back here, so a frame slow to answer makes it older, not younger.
  const sample = async () => {
    const ids = await plotsInView(page);
    const got = frame ? await withTimeout(frame.evaluate(NEWEST), 5000) : undefined;
    const at = now();
    inViewIds = ids;
    drawnInView = 0;
    for (const id of ids) {
      const s = got?.[id];
      const age = s && typeof s.newest === 'number' ? at - s.newest : Infinity;
      ages.set(id, Math.max(ages.get(id) ?? 0, age));
      if (s?.curve) drawnInView++;
    }
  };
  const samples = [];
  const sampler = setInterval(() => samples.push(sample()), 1000);
  const start = await page.evaluate(() => window.__probe.log.at(-1));
  const t0 = now();
  const pending = [];
  if (kind === 'pan') {
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: cx, y: cy });
    await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: cx, y: cy, button: 'left', buttons: 1, clickCount: 1 });
  }
  // One event per 16 ms, sent without waiting for the one before: a page
  // that falls behind gets them queued, as from a real pointer.
  let lz = 0;
  for (let i = 0; ; i++) {
    const t = now();
    if (t - t0 > seconds * 1000) break;
    const a = ((t - t0) / 1000) * Math.PI; // half a turn a second
    if (kind === 'pan') {
      const x = Math.round(cx + 150 * Math.sin(a)), y = Math.round(cy - 150 * (1 - Math.cos(a)));
      sent.push({ t, x: start[1] + (x - cx), y: start[2] + (y - cy) });
      pending.push(cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y, button: 'left', buttons: 1 }).catch(() => {}));
    } else {
      const z = Math.log(1.25) * Math.sin(a);
      const d = Math.round(-100 * (z - lz) * 1000) / 1000;
      lz -= d / 100;
      sent.push({ t, lz: Math.log(start[3]) + lz });
      pending.push(cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: cx, y: cy, deltaX: 0, deltaY: d, modifiers: 2 }).catch(() => {}));
    }
    const next = t0 + (i + 1) * 16.67;
    await sleep(Math.max(0, next - now()));
  }
  clearInterval(sampler);
  // Late answers count too, up to 5 s after the last event.
  await withTimeout(Promise.all(pending), 5000);
  if (kind === 'pan') await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: cx, y: cy, button: 'left', buttons: 0, clickCount: 1 });
  // Until the camera has rested for 700 ms (at most 8 s): late answers count.
  for (let rest = now() + 8000, n = -1; now() < rest;) {
    const m = await page.evaluate(() => window.__probe.log.length);
    if (m === n) break;
    n = m;
    await sleep(700);
  }
  const endT = now();
  const p1 = await page.evaluate((n) => ({ frames: window.__probe.frames, t: performance.now(), log: window.__probe.log.slice(n) }), p0.n);
  const f1 = frame ? await withTimeout(frame.evaluate(FRAME_PROBE), 15000) : undefined;
  await Promise.all(samples);
  const matches = kind === 'pan'
    ? (s, x, y) => Math.abs(s.x - x) < 0.01 && Math.abs(s.y - y) < 0.01
    : (s, x, y, z) => Math.abs(Math.log(z) - s.lz) < 1e-4;
  const { lat, unanswered } = answers(sent, p1.log, matches, endT);
  const aged = [...ages.values()];
  return {
    pageFps: (p1.frames - p0.frames) / ((p1.t - p0.t) / 1000),
    frameFps: f0 && f1 ? (f1.n - f0.n) / ((f1.t - f0.t) / 1000) : NaN,
    frameBack: !!f1,
    events: sent.length, unanswered,
    p50: pct(lat, 0.5), p95: pct(lat, 0.95), max: Math.max(...lat),
    plotsInView: inViewIds.length, drawnInView,
    ageMax: aged.length ? Math.max(...aged) : NaN, ageP50: pct(aged, 0.5), noPoint: aged.filter((a) => a === Infinity).length,
  };
}

async function run() {
  const daemon = await startDaemon();
  const browser = await launchBrowser();
  const templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  const src = new TestSource(daemon.base, { label: 'bench' });
  await src.open();
  buildBusyCanvas(src, templates);
  const stopFeed = feedPlots(src);
  const out = {};
  try {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await page.goto(daemon.base + '/');
    await page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 30000 });
    // The shapes come after the panels: once all are on the page, so is everything.
    await page.waitForFunction((n) => document.querySelectorAll('[data-shape-id]').length >= n, SHAPES, { timeout: 60000 });
    for (const [name, key] of [['fit', 'Shift+Digit1'], ['100%', 'Shift+Digit0'], ['fit again', 'Shift+Digit1']]) {
      await page.keyboard.press('Escape');
      await page.keyboard.press('v');
      await page.keyboard.press(key);
      await sleep(4000); // panels mounted and drawing
      await page.keyboard.press('h');
      const pan = await gesture(page, cdp, 'pan', GESTURE_S);
      await page.keyboard.press(key);
      await sleep(1000);
      const zoom = await gesture(page, cdp, 'zoom', GESTURE_S);
      out[name] = { pan, zoom };
    }
  } finally {
    stopFeed();
    await src.close();
    await browser.close();
    await daemon.stop();
  }
  return out;
}

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : String(v));
for (let r = 0; r < RUNS; r++) {
  const out = await run();
  console.log(`run ${r + 1}, ${new Date().toISOString().slice(0, 16)} UTC, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  for (const [view, g] of Object.entries(out)) {
    for (const [kind, m] of Object.entries(g)) {
      console.log(`  ${view.padEnd(9)} ${kind.padEnd(4)} page ${f(m.pageFps, 1)} fps, panels' frame ${m.frameBack ? f(m.frameFps, 1) + ' fps' : 'no answer'}; ` +
        `input p50/p95/max ${f(m.p50)}/${f(m.p95)}/${f(m.max)} ms over ${m.events} events (${m.unanswered} unanswered); ` +
        `plots in view ${m.plotsInView}, with a curve ${m.drawnInView}; age of the newest point shown, p50/max over plots ${f(m.ageP50)}/${f(m.ageMax)} ms` +
        (m.noPoint ? ` (${m.noPoint} showed none)` : ''));
    }
  }
}

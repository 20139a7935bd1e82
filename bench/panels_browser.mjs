// Headless Chromium against a canvas of 100 React panels (plots fed at 20 Hz,
// tables, sliders): time until every panel has painted, frame rate while
// panning and zooming (and how often each plot was drawn meanwhile), and the
// memory of the page and of the browser.
// Prints figures; asserts nothing.
//
//   REZOZUD_BIN=build/rezozud node bench/panels_browser.mjs [runs] [seconds-per-gesture] [--feed-after-paint]
//
// With --feed-after-paint the plots' feed starts only once every panel has
// painted, so the time to first paint is measured without it.
import { readFileSync, readdirSync } from 'node:fs';
import { startDaemon, launchBrowser, sleep } from '../tests/e2e/lib/env.mjs';
import { TestSource } from '../tests/e2e/lib/source.mjs';

const RUNS = Number(process.argv[2] ?? 3);
const GESTURE_S = Number(process.argv[3] ?? 4);
const FEED_AFTER_PAINT = process.argv.includes('--feed-after-paint');
const N = 100, COLS = 10, W = 300, H = 200, GAP = 40;

// Each panel tells its owner once it has painted, so the page's wait is read
// at the source; a plot also tells how often it has been drawn, four times a
// second, so the source can tell how live the plots stayed during a gesture.
const PLOT = `
function Component({ canvas, props }) {
  const div = useRef(null);
  const told = useRef(false);
  const drawn = useRef(0);
  useEffect(() => {
    const fig = props._plot && props._plot.data ? props._plot : { data: [] };
    Plotly.react(div.current, fig.data, { margin: { l: 30, r: 8, t: 8, b: 24 }, paper_bgcolor: 'rgba(0,0,0,0)',
      plot_bgcolor: 'rgba(0,0,0,0)', font: { color: '#d4d4d8', size: 10 } }, { displayModeBar: false })
      .then(() => { drawn.current++; if (!told.current && fig.data.length) { told.current = true; canvas.send({ painted: 1 }); } });
  }, [props._plot]);
  useEffect(() => {
    const t = setInterval(() => canvas.send({ drawn: drawn.current }), 250);
    return () => clearInterval(t);
  }, []);
  useEffect(() => () => Plotly.purge(div.current), []);
  return <div ref={div} style={{ width: '100%', height: '100%' }} />;
}`;
const TABLE = `
function Component({ canvas, props }) {
  useEffect(() => { canvas.send({ painted: 1 }); }, []);
  const rows = Array.isArray(props.rows) ? props.rows : [];
  return <table className="kv-table" style={{ width: '100%', fontSize: 11 }}><tbody>
    {rows.map((r, i) => <tr key={i}>{r.map((c, j) => <td key={j}>{c}</td>)}</tr>)}
  </tbody></table>;
}`;
const SLIDER = `
function Component({ canvas, props }) {
  const [v, setV] = useState(props.value || 0);
  useEffect(() => { canvas.send({ painted: 1 }); }, []);
  return <div className="kv-fill kv-center kv-col"><input type="range" min="0" max="100" value={v}
    onChange={(e) => { setV(+e.target.value); canvas.send({ value: +e.target.value }); }} /><span>{v}</span></div>;
}`;

const kindOf = (i) => (i % 3 === 0 ? 'plot' : i % 3 === 1 ? 'table' : 'slider');
const wave = (t, k) => Array.from({ length: 60 }, (_, j) => Math.sin((j + t) / 6 + k));

function registerAll(src) {
  for (let i = 0; i < N; i++) {
    const kind = kindOf(i);
    const x = (i % COLS) * (W + GAP), y = Math.floor(i / COLS) * (H + GAP);
    const data = kind === 'table'
      ? { rows: Array.from({ length: 8 }, (_, r) => [`row ${r}`, r * i, (r * 0.37 * i).toFixed(2)]) }
      : kind === 'slider' ? { value: i % 100 } : {};
    const props = { source: kind === 'plot' ? PLOT : kind === 'table' ? TABLE : SLIDER, w: W, h: H,
      libs: kind === 'plot' ? '["plotly"]' : '[]', data: JSON.stringify(data) };
    src.send({ type: 'register', id: `p${i}`, component: 'React', props, x, y });
  }
}

// Fits the whole grid in a 1400 x 900 view.
const HOME = { x: (COLS * (W + GAP)) / 2, y: (Math.ceil(N / COLS) * (H + GAP)) / 2, zoom: 0.36 };

function rssOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s) || [0, 0])[1]);
    return { rss: kb('Rss'), pss: kb('Pss') };
  } catch {
    return { rss: 0, pss: 0 };
  }
}
function descendants(root) {
  const kids = new Map();
  for (const d of readdirProc()) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(kids.get(out[i]) ?? []));
  return out;
}
const comm = (pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8'); } catch { return ''; } };
const readdirProc = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d));

// Pans along a circle (200 px radius) or zooms between 0.8x and 1.25x of
// the starting zoom, one wheel event per displayed frame, following the
// clock so the path is the same whatever the frame rate.
async function gesture(page, kind, seconds) {
  return page.evaluate(({ kind, seconds }) => new Promise((resolve) => {
    const el = document.querySelector('.kv-canvas');
    const r = el.getBoundingClientRect();
    const times = [];
    const t0 = performance.now();
    let px = 0, py = 0, lz = 0;
    const step = (t) => {
      times.push(t);
      const a = ((t - t0) / 1000) * Math.PI; // half a turn per second
      let ev;
      if (kind === 'pan') {
        const x = 200 * Math.sin(a), y = 200 * (1 - Math.cos(a));
        ev = { deltaX: px - x, deltaY: py - y };
        px = x; py = y;
      } else {
        const z = Math.log(1.25) * Math.sin(a); // log of the zoom factor wanted
        ev = { deltaY: -100 * (z - lz), ctrlKey: true }; // the canvas zooms by exp(-deltaY / 100)
        lz = z;
      }
      el.dispatchEvent(new WheelEvent('wheel', { ...ev, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
      if (t - t0 < seconds * 1000) requestAnimationFrame(step);
      else {
        const d = times.slice(1).map((x, i) => x - times[i]).sort((a, b) => a - b);
        resolve({ fps: (times.length - 1) / ((times[times.length - 1] - times[0]) / 1000),
          p95ms: d[Math.floor(d.length * 0.95)], maxms: d[d.length - 1], zoom: el.getAttribute('data-zoom') });
      }
    };
    requestAnimationFrame(step);
  }), { kind, seconds });
}

async function run() {
  const daemon = await startDaemon();
  const browser = await launchBrowser();
  const src = new TestSource(daemon.base, { label: 'bench' });
  await src.open();
  registerAll(src);
  src.send({ type: 'view', view: HOME });
  let t = 0, feeding = !FEED_AFTER_PAINT;
  const plots = () => {
    t++;
    for (let i = 0; i < N; i += 3) src.send({ type: 'update', id: `p${i}`, payload: { plot: { data: [{ type: 'scatter', mode: 'lines', y: wave(t, i) }] } } });
  };
  plots(); // every plot has a figure from the start
  const feed = setInterval(() => feeding && plots(), 50);
  try {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable');
    const painted = () => src.messages.filter((m) => m.type === 'input' && m.payload && m.payload.painted).length;
    // How many times the plots have been drawn, as last told.
    const drawn = () => {
      const last = new Map();
      for (const m of src.messages) if (m.type === 'input' && typeof m.payload?.drawn === 'number') last.set(m.id, m.payload.drawn);
      return [...last.values()].reduce((a, b) => a + b, 0);
    };
    const PLOTS = Math.ceil(N / 3);
    const measured = async (kind) => {
      const d0 = drawn(), t0 = Date.now();
      const r = await gesture(page, kind, GESTURE_S);
      await sleep(300); // the last counts in
      return { ...r, draws: (drawn() - d0) / PLOTS / ((Date.now() - t0) / 1000) };
    };
    const start = Date.now();
    await page.goto(daemon.base + '/');
    const end = Date.now() + 120000;
    while (painted() < N && Date.now() < end) await sleep(20);
    const firstPaint = painted() >= N ? Date.now() - start : NaN;
    feeding = true;
    await sleep(2000);
    const pan = await measured('pan');
    const zoom = await measured('zoom');
    // The same gestures with the plots' feed paused.
    feeding = false;
    await sleep(1000);
    const panIdle = await gesture(page, 'pan', GESTURE_S);
    const zoomIdle = await gesture(page, 'zoom', GESTURE_S);
    feeding = true;
    await sleep(1000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const procs = descendants(process.pid).filter((pid) => /chrom/i.test(comm(pid))).map(rssOf);
    const mem = procs.reduce((a, b) => ({ rss: a.rss + b.rss, pss: a.pss + b.pss }), { rss: 0, pss: 0 });
    const frames = page.frames().length;
    return { firstPaint, pan, zoom, panIdle, zoomIdle, heapMB: metrics.JSHeapUsedSize / 2 ** 20, rssMB: mem.rss / 1024, pssMB: mem.pss / 1024,
      procs: procs.length, frames };
  } finally {
    clearInterval(feed);
    await src.close();
    await browser.close();
    await daemon.stop();
  }
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const results = [];
for (let i = 0; i < RUNS; i++) {
  const r = await run();
  results.push(r);
  console.log(`run ${i + 1}: all ${N} painted in ${r.firstPaint} ms; pan ${r.pan.fps.toFixed(1)} fps (p95 ${r.pan.p95ms.toFixed(1)} ms, max ${r.pan.maxms.toFixed(0)} ms, ` +
    `each plot drawn ${r.pan.draws.toFixed(1)}/s); zoom ${r.zoom.fps.toFixed(1)} fps (p95 ${r.zoom.p95ms.toFixed(1)} ms, max ${r.zoom.maxms.toFixed(0)} ms, ` +
    `each plot drawn ${r.zoom.draws.toFixed(1)}/s); ` +
    `feed paused: pan ${r.panIdle.fps.toFixed(1)} fps, zoom ${r.zoomIdle.fps.toFixed(1)} fps; page JS heap ${r.heapMB.toFixed(1)} MB; ` +
    `browser RSS ${r.rssMB.toFixed(0)} MB, PSS ${r.pssMB.toFixed(0)} MB over ${r.procs} processes; ${r.frames} frames`);
}
console.log(`median of ${RUNS}: all painted ${median(results.map((r) => r.firstPaint))} ms; ` +
  `pan ${median(results.map((r) => r.pan.fps)).toFixed(1)} fps (plots ${median(results.map((r) => r.pan.draws)).toFixed(1)}/s); ` +
  `zoom ${median(results.map((r) => r.zoom.fps)).toFixed(1)} fps (plots ${median(results.map((r) => r.zoom.draws)).toFixed(1)}/s); ` +
  `feed paused: pan ${median(results.map((r) => r.panIdle.fps)).toFixed(1)} fps, zoom ${median(results.map((r) => r.zoomIdle.fps)).toFixed(1)} fps; ` +
  `page JS heap ${median(results.map((r) => r.heapMB)).toFixed(1)} MB; browser RSS ${median(results.map((r) => r.rssMB)).toFixed(0)} MB; ` +
  `PSS ${median(results.map((r) => r.pssMB)).toFixed(0)} MB`);

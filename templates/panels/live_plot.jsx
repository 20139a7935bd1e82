const LAYOUT = {
  paper_bgcolor: 'rgba(0,0,0,0)', plot_bgcolor: 'rgba(0,0,0,0)',
  font: { color: '#d4d4d8', family: 'Inter Variable, system-ui, sans-serif', size: 12 },
  margin: { l: 48, r: 16, t: 32, b: 40 },
  xaxis: { gridcolor: '#27272a', zerolinecolor: '#3f3f46' },
  yaxis: { gridcolor: '#27272a', zerolinecolor: '#3f3f46' },
  autosize: true,
};
const layoutOf = (l) => ({ ...LAYOUT, ...(l || {}), xaxis: { ...LAYOUT.xaxis, ...((l && l.xaxis) || {}) }, yaxis: { ...LAYOUT.yaxis, ...((l && l.yaxis) || {}) } });
const CONFIG = { responsive: true, displaylogo: false };

// Every live plot of the frame draws through one queue. Pushes only change
// the plot's own copy of its figure; each animation frame then draws the
// plots that changed, the one that waited longest first. So a plot is drawn
// at most once a frame however fast it is fed, and many plots share the
// frame's one thread in turn. How many a frame draws follows how long the
// frames take (Plotly finishes part of a draw in the next frame): one more
// while frames come quickly, half as many once they are slow, so the
// thread stays free enough for the frame to be drawn and to take input.
// While the canvas zooms (the frame's document carries data-kv-zooming) the
// page waits for the frame at every step, so the plots draw one at a time,
// at most every ZOOM_GAP_MS. A plot out of view is not drawn; it is drawn
// with its latest figure once it comes into view.
const FAST_MS = 40, SLOW_MS = 55, MAX_PER_FRAME = 8, ZOOM_GAP_MS = 100;
const drawQueue = window.__kvLivePlots || (window.__kvLivePlots = (() => {
  const waiting = new Set();
  let asked = false, perFrame = 1, last = 0, lastDraw = 0;
  const fail = (e) => setTimeout(() => { throw e; });
  const frame = (t) => {
    asked = false;
    const zooming = document.documentElement.hasAttribute('data-kv-zooming');
    if (zooming && t - lastDraw < ZOOM_GAP_MS) return ask();
    if (last) {
      const dt = t - last;
      if (dt < FAST_MS) perFrame = Math.min(perFrame + 1, MAX_PER_FRAME);
      else if (dt > SLOW_MS) perFrame = Math.max(1, perFrame >> 1);
    }
    let n = 0;
    for (const p of waiting) {
      if (!p.inView) continue;
      waiting.delete(p);
      // One plot's failure stops neither the other plots nor the queue.
      try {
        Promise.resolve(p.draw()).catch(fail);
      } catch (e) {
        fail(e);
      }
      if (++n >= (zooming ? 1 : perFrame)) break;
    }
    last = n && !zooming ? t : 0;
    if (n) lastDraw = t;
    for (const p of waiting) if (p.inView) return ask();
  };
  const ask = () => {
    if (!asked) {
      asked = true;
      requestAnimationFrame(frame);
    }
  };
  return {
    // A plot that waits keeps its place; one drawn since joins at the end.
    want(p) {
      waiting.add(p);
      if (p.inView) ask();
    },
    drop(p) { waiting.delete(p); },
  };
})());

// Line and marker traces extended since the last full draw are drawn again
// without the rest of the figure (a fraction of Plotly's full redraw), the
// axes that range automatically set to what the data now spans.
const ANIMATE = { mode: 'immediate', transition: { duration: 0 }, frame: { duration: 0, redraw: false } };
const lineOnly = (fig) => fig.data.length > 0 && fig.data.every((t) => t && (t.type === undefined || t.type === 'scatter'));
function spanOf(fig, k) {
  const ax = (fig.layout && fig.layout[k + 'axis']) || {};
  if (ax.range !== undefined || ax.autorange === false || ax.type === 'log' || ax.type === 'date' || ax.type === 'category') return ax.range !== undefined || ax.autorange === false ? undefined : null;
  let lo = Infinity, hi = -Infinity;
  for (const t of fig.data) {
    const a = t[k];
    if (!Array.isArray(a)) {
      if (k === 'x' && Array.isArray(t.y) && t.y.length) { lo = Math.min(lo, 0); hi = Math.max(hi, t.y.length - 1); }
      continue;
    }
    for (const v of a) {
      if (typeof v !== 'number') return null;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (!(lo <= hi)) return undefined;
  const pad = k === 'y' ? (hi - lo) * 0.05 || Math.abs(hi) * 0.5 || 1 : hi === lo ? 1 : 0;
  return [lo - pad, hi + pad];
}

// Appends a pushed extension to the figure, keeping at most max points of
// each extended array, as Plotly.extendTraces would; tells whether it did.
function extend(fig, value) {
  if (!value || !Array.isArray(value.indices)) return false;
  const max = Number.isInteger(value.max) && value.max >= 0 ? value.max : undefined;
  let changed = false;
  value.indices.forEach((i, j) => {
    if (!Number.isInteger(i) || i < 0 || i >= fig.data.length) return;
    const t = fig.data[i] = { ...fig.data[i] };
    for (const k of ['x', 'y']) {
      const add = value[k] && value[k][j];
      if (!Array.isArray(add)) continue;
      let a = (Array.isArray(t[k]) ? t[k] : []).concat(add);
      if (max !== undefined && a.length > max) a = a.slice(a.length - max);
      t[k] = a;
      changed = true;
    }
  });
  return changed;
}

function Component({ canvas, props }) {
  const div = useRef(null);
  useEffect(() => {
    const el = div.current;
    const copy = (f) => (f && typeof f === 'object' ? structuredClone(f) : { data: [] });
    const figOf = (f) => ({ data: Array.isArray(f.data) ? f.data : [], layout: f.layout });
    let fig = figOf(copy(props._plot));
    // Plotly is handed new trace objects at each draw (it keeps and marks
    // what it is given; an extension makes new arrays), so the copy here
    // stays ours. Whether what Plotly shows has the figure's traces, so that an
    // extension may be drawn alone.
    let whole = false;
    const plot = {
      inView: true,
      draw() {
        if (whole && lineOnly(fig)) {
          const x = spanOf(fig, 'x'), y = spanOf(fig, 'y');
          if (x !== null && y !== null) {
            const layout = {};
            if (x) layout.xaxis = { range: x };
            if (y) layout.yaxis = { range: y };
            const data = fig.data.map((t) => (Array.isArray(t.x) ? { x: t.x, y: t.y } : { y: t.y }));
            return Plotly.animate(el, { data, traces: fig.data.map((_, i) => i), layout }, ANIMATE);
          }
        }
        whole = true;
        return Plotly.react(el, fig.data.map((t) => ({ ...t })), layoutOf(fig.layout), CONFIG);
      },
    };
    drawQueue.want(plot);
    const seen = new IntersectionObserver((entries) => {
      plot.inView = entries[entries.length - 1].isIntersecting;
      if (plot.inView) drawQueue.want(plot);
    });
    seen.observe(el);
    const off = canvas.onPush((value, kind) => {
      if (kind === 'plot') {
        fig = figOf(copy(value));
        whole = false;
      }
      else if (kind !== 'plot_extend' || !extend(fig, value)) return;
      drawQueue.want(plot);
    });
    // A snapshot shows the latest figure, drawn now if it waits.
    const offSnap = canvas.onSnapshot(() => {
      drawQueue.drop(plot);
      return Promise.resolve(plot.draw()).then(() => Plotly.toImage(el, { format: 'png' }));
    });
    return () => { off(); offSnap(); seen.disconnect(); drawQueue.drop(plot); Plotly.purge(el); };
  }, []);
  return <div ref={div} className="kv-fill" />;
}

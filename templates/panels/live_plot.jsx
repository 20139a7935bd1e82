// Tick labels are left as they fall (ticklabeloverflow 'allow') rather than
// measured one by one to hide those past the plot's edge; the panel clips its
// body anyway, and on a plot drawn many times a second the measuring took a
// third of each draw.
const LAYOUT = {
  paper_bgcolor: 'rgba(0,0,0,0)', plot_bgcolor: 'rgba(0,0,0,0)',
  font: { color: '#d4d4d8', family: 'Inter Variable, system-ui, sans-serif', size: 12 },
  margin: { l: 48, r: 16, t: 32, b: 40 },
  xaxis: { gridcolor: '#27272a', zerolinecolor: '#3f3f46', ticklabeloverflow: 'allow' },
  yaxis: { gridcolor: '#27272a', zerolinecolor: '#3f3f46', ticklabeloverflow: 'allow' },
  autosize: true,
};
const layoutOf = (l) => ({ ...LAYOUT, ...(l || {}), xaxis: { ...LAYOUT.xaxis, ...((l && l.xaxis) || {}) }, yaxis: { ...LAYOUT.yaxis, ...((l && l.yaxis) || {}) } });
const CONFIG = { responsive: true, displaylogo: false };

// Every live plot of the frame draws through one queue. Pushes only change
// the plot's own copy of its figure; the queue then draws the plots that
// changed, the one that waited longest first, each in a task of its own, so
// that input (a wheel handed on to the page, a click) is taken between two
// draws rather than after all of them. After an animation frame the plots
// draw until DRAW_MS have passed (one at least); the rest wait for the next
// frame. So a plot is drawn at most once a frame however fast it is fed,
// the plots share the frame's one thread in turn, and the frame itself keeps
// being drawn. While the canvas zooms (the frame's document carries
// data-kv-zooming) the page has the frame drawn anew at each new scale it
// shows it at, so the plots take less of it. A plot out of view is not
// drawn; it is drawn with its latest figure once it comes into view.
const DRAW_MS = 14, ZOOM_DRAW_MS = 6;
const drawQueue = window.__kvLivePlots || (window.__kvLivePlots = (() => {
  const waiting = new Set();
  const turn = new MessageChannel();
  let asked = false, until = 0, frames = 0;
  // Whether a plot may be drawn in this turn: in view, and not drawn since
  // the animation frame began (pushed to again, it waits for the next one).
  const ready = (p) => p.inView && p.drawnIn !== frames;
  const fail = (e) => setTimeout(() => { throw e; });
  const ask = () => {
    if (!asked) {
      asked = true;
      requestAnimationFrame(frame);
    }
  };
  const drawOne = () => {
    for (const p of waiting) {
      if (!ready(p)) continue;
      waiting.delete(p);
      p.drawnIn = frames;
      // One plot's failure stops neither the other plots nor the queue.
      try {
        Promise.resolve(p.draw()).catch(fail);
      } catch (e) {
        fail(e);
      }
      break;
    }
    let later = false;
    for (const p of waiting) {
      if (!p.inView) continue;
      if (ready(p) && performance.now() < until) return turn.port2.postMessage(0);
      later = true;
    }
    if (later) ask();
  };
  turn.port1.onmessage = drawOne;
  function frame() {
    asked = false;
    frames++;
    until = performance.now() + (document.documentElement.hasAttribute('data-kv-zooming') ? ZOOM_DRAW_MS : DRAW_MS);
    drawOne();
  }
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
    // The draw in flight: Plotly goes on with it after its call returns, so
    // the plot is purged only once it has settled.
    let inFlight = Promise.resolve();
    const plot = {
      inView: true,
      draw() {
        const d = Promise.resolve(drawNow());
        inFlight = d.catch(() => {});
        return d;
      },
    };
    function drawNow() {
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
      // Only a full draw that succeeded lets the next extensions be drawn
      // alone; after a failed one the next draw is a full one again.
      whole = false;
      return Promise.resolve(Plotly.react(el, fig.data.map((t) => ({ ...t })), layoutOf(fig.layout), CONFIG)).then(() => {
        whole = true;
      });
    }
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
    return () => {
      off();
      offSnap();
      seen.disconnect();
      drawQueue.drop(plot);
      inFlight.then(() => Plotly.purge(el));
    };
  }, []);
  return <div ref={div} className="kv-fill" />;
}

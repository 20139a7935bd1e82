// A busy canvas for the live panel tests and the benchmark: 100 template
// panels (30 live plots, 35 tables, 35 buttons, mixed, in a grid of 10
// columns) and 300 shapes between and over them; the plots fed one point
// each at 20 Hz, the point's x being the time it was sent (ms since the epoch).
import { performance } from 'node:perf_hooks';

export const PANELS = 100, COLS = 10, CELL_W = 600, CELL_H = 440, SHAPES = 300;

// 6 plots, 7 tables and 7 buttons in every 20 panels.
export const kindOf = (i) => ([0, 3, 6, 10, 13, 16].includes(i % 20) ? 'live_plot' : [1, 4, 7, 9, 11, 14, 18].includes(i % 20) ? 'table' : 'button');
export const plotIds = Array.from({ length: PANELS }, (_, i) => i).filter((i) => kindOf(i) === 'live_plot').map((i) => `live_plot${i}`);

/** Registers the panels and shapes, and gives every plot an empty line. */
export function buildBusyCanvas(src, templates) {
  for (let i = 0; i < PANELS; i++) {
    const kind = kindOf(i);
    const data = kind === 'table'
      ? { rows: Array.from({ length: 8 }, (_, r) => [`row ${r}`, r * i]) }
      : kind === 'button' ? { text: `Button ${i}` } : {};
    src.register(`${kind}${i}`, templates[kind], { x: (i % COLS) * CELL_W, y: Math.floor(i / COLS) * CELL_H, data });
  }
  // The same shapes every time.
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < SHAPES; i++) {
    src.send({ type: 'shape', id: `s${i}`, kind: i % 2 ? 'rect' : 'ellipse', x: rnd() * COLS * CELL_W, y: rnd() * (PANELS / COLS) * CELL_H,
      w: 20 + rnd() * 60, h: 20 + rnd() * 60, color: '#60a5fa' });
  }
  for (const id of plotIds) {
    src.send({ type: 'update', id, payload: { plot: { data: [{ type: 'scatter', mode: 'lines', x: [], y: [] }], layout: { title: { text: id } } } } });
  }
}

/** Feeds every plot one point (plot_extend, max 200) hz times a second; returns a stop function. */
export function feedPlots(src, hz = 20) {
  let k = 0;
  const t = setInterval(() => {
    k++;
    const x = performance.timeOrigin + performance.now();
    for (const [j, id] of plotIds.entries()) {
      src.send({ type: 'update', id, payload: { plot_extend: { indices: [0], x: [[x]], y: [[Math.sin(k / 10 + j)]], max: 200 } } });
    }
  }, 1000 / hz);
  return () => clearInterval(t);
}

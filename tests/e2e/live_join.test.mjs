// A page that joins while panels are fed: each panel shows every value the
// daemon sent after the state the page started from, with no hole between
// the panel's first props and the moment it listens (plot_extend, post and
// data_patch alike).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, openCanvas, until } from './lib/env.mjs';
import { startWithSource } from './lib/source.mjs';

let daemon, browser, src, templates;
before(async () => {
  ({ daemon, browser, templates, src } = await startWithSource('feed'));
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

// Keeps what its data starts from and every later value pushed to it.
const REACT_PANEL = `
function Component({ canvas, props }) {
  useEffect(() => {
    window.__seen = [props.n];
    return canvas.onPush((v, kind) => { if (kind === 'data') window.__seen.push(v.n); });
  }, []);
  return <div id="seen">n</div>;
}`;
const CUSTOM_PANEL = `<p id="seen">c</p><script>
  window.__seen = [canvas.data.value];
  canvas.onPush(function (v, kind) { if (kind === 'post') window.__seen.push(v); });
</script>`;

// Consecutive from its first value; the first gap, if any.
function gapIn(list) {
  for (let i = 1; i < list.length; i++) if (list[i] !== list[i - 1] + 1) return `${list[i - 1]} then ${list[i]}`;
  return null;
}

test('a joining page misses no pushed value, in a plot, a React panel and a Custom panel', async () => {
  src.register('lp', templates.live_plot, { x: 0, y: 100 });
  src.send({ type: 'update', id: 'lp', payload: { plot: { data: [{ type: 'scatter', mode: 'lines', x: [0], y: [0] }], layout: {} } } });
  src.send({ type: 'register', id: 'rp', component: 'React', x: 700, y: 100, props: { source: REACT_PANEL, w: 200, h: 100, data: JSON.stringify({ n: 0 }) } });
  src.register('cp', { ...templates.custom, props: { ...templates.custom.props, html: CUSTOM_PANEL, w: 200, h: 100 } }, { x: 700, y: 300, data: { value: 0 } });

  // Fed at 20 Hz, each value one more than the last.
  let n = 0;
  const feed = setInterval(() => {
    n++;
    src.send({ type: 'update', id: 'lp', payload: { plot_extend: { indices: [0], x: [[n]], y: [[n]], max: 1000 } } });
    src.send({ type: 'update', id: 'rp', payload: { data_patch: { n } } });
    src.send({ type: 'update', id: 'cp', payload: { post: n } });
  }, 50);
  let stopped = false;
  const stop = () => { if (!stopped) { stopped = true; clearInterval(feed); } };
  try {
    await until(() => n >= 10, 'the feed under way');
    // Joining pages, one after the other, while the feed goes on.
    const pages = [];
    for (let i = 0; i < 2; i++) {
      const { page, context } = await openCanvas(browser, daemon.base);
      pages.push({ page, context });
      await panelContent(page, 'lp').locator('.js-plotly-plot').waitFor({ timeout: 20000 });
      await panelContent(page, 'rp').locator('#seen').waitFor({ timeout: 20000 });
      await panelContent(page, 'cp', 'Custom').locator('#seen').waitFor({ timeout: 20000 });
    }
    const last = n + 10;
    await until(() => n >= last, 'the feed after the joins');
    stop();
    const sent = n;
    for (const [i, { page, context }] of pages.entries()) {
      const reads = {
        plot: () => panelContent(page, 'lp').locator('.js-plotly-plot').evaluate((g) => g.data[0].y),
        react: () => panelContent(page, 'rp').evaluate(() => window.__seen),
        custom: () => panelContent(page, 'cp', 'Custom').evaluate(() => window.__seen),
      };
      for (const [what, read] of Object.entries(reads)) {
        await until(async () => (await read()).at(-1) === sent, `page ${i + 1}: the ${what} panel up to the last value`);
        const got = await read();
        assert.equal(gapIn(got), null, `page ${i + 1}: the ${what} panel has a hole (${got.length} values from ${got[0]})`);
      }
      // The plot starts from the daemon's stored figure: every value from the first.
      assert.equal((await reads.plot())[0], 0, `page ${i + 1}: the plot from its first point`);
      await context.close();
    }
  } finally {
    stop();
  }
});

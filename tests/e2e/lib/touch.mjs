// Touch gestures sent through the DevTools protocol, as a phone's fingers
// make them.

/** The touch helpers of one page, given its CDP session; a gesture moves in `steps` steps. */
export function touchScreen(cdp, { steps: defaultSteps = 8 } = {}) {
  const fingers = (type, pts) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x, y, id })) });
  // Fingers move from a to b in a few steps, then lift.
  async function gesture(a, b, steps = defaultSteps) {
    await fingers('touchStart', a.slice(0, 1));
    if (a.length > 1) await fingers('touchStart', a);
    for (let i = 1; i <= steps; i++) await fingers('touchMove', a.map((q, j) => q.map((v, k) => v + ((b[j][k] - v) * i) / steps)));
    await fingers('touchEnd', []);
  }
  return { fingers, gesture };
}

/** Two fingers at a and b spread about their middle to `k` times their distance. */
export function spread(a, b, k) {
  const m = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
  const out = (p) => [m[0] + (p[0] - m[0]) * k, m[1] + (p[1] - m[1]) * k];
  return [[a, b], [out(a), out(b)]];
}

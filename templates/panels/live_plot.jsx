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

function Component({ canvas, props }) {
  const div = useRef(null);
  useEffect(() => {
    const el = div.current;
    // Plotly extends arrays in place, so it gets its own copy of the figure.
    const show = (fig) => {
      const f = fig && typeof fig === 'object' ? structuredClone(fig) : { data: [] };
      Plotly.react(el, f.data || [], layoutOf(f.layout), CONFIG);
    };
    show(props._plot);
    const off = canvas.onPush((value, kind) => {
      if (kind === 'plot') show(value);
      else if (kind === 'plot_extend' && value && Array.isArray(value.indices)) {
        const n = (el.data || []).length;
        const idx = [], xs = [], ys = [];
        value.indices.forEach((i, j) => {
          if (!Number.isInteger(i) || i < 0 || i >= n) return;
          idx.push(i);
          xs.push(Array.isArray(value.x && value.x[j]) ? value.x[j] : []);
          ys.push(Array.isArray(value.y && value.y[j]) ? value.y[j] : []);
        });
        if (!idx.length) return;
        const max = Number.isInteger(value.max) && value.max >= 0 ? value.max : undefined;
        Plotly.extendTraces(el, { x: xs, y: ys }, idx, max);
      }
    });
    const offSnap = canvas.onSnapshot(() => Plotly.toImage(el, { format: 'png' }));
    return () => { off(); offSnap(); Plotly.purge(el); };
  }, []);
  return <div ref={div} className="kv-fill" />;
}

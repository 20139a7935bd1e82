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
    const fig = props._fig && typeof props._fig === 'object' ? props._fig : { data: [] };
    Plotly.react(div.current, fig.data || [], layoutOf(fig.layout), CONFIG);
  }, [props._fig]);
  useEffect(() => {
    const el = div.current;
    const off = canvas.onSnapshot(() => Plotly.toImage(el, { format: 'png' }));
    return () => { off(); Plotly.purge(el); };
  }, []);
  return <div ref={div} className="kv-fill" />;
}

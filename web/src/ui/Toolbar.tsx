// The tools, style, history and zoom at the bottom of the screen. Its groups
// wrap onto more rows when the screen is too narrow for one.
import { useEffect, useRef } from 'react';
import { COLORS, TOOLS, setTools, useTools } from '../canvas/tools/state';
import { redo, undo } from '../canvas/history';
import { resetView, useCamera, zoomAt, zoomToFit } from '../canvas/camera';

export function Toolbar() {
  const t = useTools();
  const cam = useCamera();
  const bar = useRef<HTMLDivElement>(null);

  // Side panels end above the toolbar, however many rows it takes.
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(() => {
      document.documentElement.style.setProperty('--kv-toolbar-h', `${Math.ceil(el.getBoundingClientRect().height)}px`);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  return (
    <div className="kv-toolbar" role="toolbar" aria-label="Tools" ref={bar}>
      <div className="kv-group" role="group" aria-label="Drawing tools">
        {TOOLS.map((x) => (
          <button key={x.tool} className={'kv-tool' + (t.tool === x.tool ? ' kv-tool-on' : '')} data-tool={x.tool}
            title={`${x.label} (${x.key.toUpperCase()})`} aria-pressed={t.tool === x.tool} onClick={() => setTools({ tool: x.tool })}>
            {x.icon}
          </button>
        ))}
      </div>
      <span className="kv-sep" />
      <div className="kv-group" role="group" aria-label="Colour">
        {COLORS.map((c) => (
          <button key={c} className={'kv-swatch' + (t.color === c ? ' kv-swatch-on' : '')} style={{ '--swatch': c } as React.CSSProperties}
            title="Colour" aria-label={'colour ' + c} onClick={() => setTools({ color: c })} />
        ))}
      </div>
      <span className="kv-sep" />
      <div className="kv-group" role="group" aria-label="Stroke">
        {[1, 2, 4].map((s) => (
          <button key={s} className={'kv-tool' + (t.size === s ? ' kv-tool-on' : '')} title={`Stroke ${s}`} onClick={() => setTools({ size: s })}>
            <span className="kv-stroke" style={{ height: s + 1 }} />
          </button>
        ))}
      </div>
      <span className="kv-sep" />
      <div className="kv-group" role="group" aria-label="History">
        <button className="kv-tool" title="Undo (Ctrl+Z)" onClick={undo}>↶</button>
        <button className="kv-tool" title="Redo (Ctrl+Shift+Z)" onClick={redo}>↷</button>
      </div>
      <span className="kv-sep" />
      <div className="kv-group kv-zoom-group" role="group" aria-label="Zoom">
        <button className="kv-tool" title="Zoom out" onClick={() => zoomAt(innerWidth / 2, innerHeight / 2, 1 / 1.25)}>−</button>
        <button className="kv-zoom" data-zoom-action="reset" title="100 % at the origin (Shift+0)" onClick={resetView}>{Math.round(cam.z * 100)}%</button>
        <button className="kv-tool" title="Zoom in" onClick={() => zoomAt(innerWidth / 2, innerHeight / 2, 1.25)}>+</button>
        <button className="kv-tool" data-zoom-action="fit" title="Zoom to fit (Shift+1)" onClick={zoomToFit}>⤢</button>
      </div>
    </div>
  );
}

// A "React" panel: its compiled source runs in the sandboxed frame its source's
// React panels share (see sourceFrame.tsx), which lies over this panel's body.
// Here the page keeps the body's place, a loading note and a failure shown
// over it, and tells the frame where the body is and what the props are.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { compilePanel } from './compile';
import { parseLibs, unknownLib } from './libs';
import { newToken, themeVars as themeOf } from './pageBridge';
import { addSlot, placeSlot, removeSlot, type Slot } from './sourceFrame';
import type { PanelApi } from './frameProtocol';
import type { PanelRecord } from '../canvas/store';

interface Props {
  panel: PanelRecord;
  api: PanelApi;
  onError(m: string): void;
  /** The panel's box on the canvas as drawn (while dragged, where it is dragged to). */
  at: { x: number; y: number };
  hidden: boolean;
}

export function ReactPanel({ panel, api, onError, at, hidden }: Props) {
  const here = useRef<HTMLDivElement>(null);
  const source = typeof panel.props.source === 'string' ? panel.props.source : '';
  const libsText = JSON.stringify(parseLibs(panel.props.libs));
  const autoHeight = panel.props.autoH === true;
  const [failure, setFailure] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [height, setHeight] = useState(0);

  // The panel is mounted afresh only when the code or its libraries change.
  const built = useMemo(() => {
    const libs = JSON.parse(libsText) as string[];
    const bad = unknownLib(libs);
    if (bad !== null) return { error: `could not load ${libsText}: unknown library "${bad}"` };
    try {
      return { code: compilePanel(source), libs };
    } catch (e) {
      return { error: String((e as Error)?.message ?? e) };
    }
  }, [source, libsText]);

  // A panel's id is its source's name as the daemon gives it (for a merged
  // canvas, the peer's and then its source's) followed by the panel's own:
  // the frame is chosen by the source's part.
  const sourceId = panel.id.slice(0, Math.max(0, panel.id.lastIndexOf(':')));
  const slot = useMemo<Slot | null>(() => (built.code === undefined ? null : {
    token: newToken(), owner: sourceId, code: built.code, libs: built.libs!, autoHeight, panel, api,
    ev: { onError, rendered() {}, failed() {}, height() {}, hover() {} }, place: null, post: null,
  }), [built, autoHeight, sourceId]);
  if (slot) {
    slot.panel = panel;
    slot.api = api;
    slot.ev = {
      onError,
      rendered() {
        setShown(true);
        setFailure(null);
      },
      failed(text) {
        setFailure(text);
        onError(text);
      },
      height: setHeight,
      // The panel's element is React's; an attribute it does not render is safe to set.
      hover(on) {
        const box = here.current?.closest('.kv-panel');
        if (on) box?.setAttribute('data-frame-hover', '');
        else box?.removeAttribute('data-frame-hover');
      },
    };
  }

  useEffect(() => {
    setShown(false);
    setFailure(built.error ?? null);
    if (built.error) onError(built.error);
  }, [built]);

  // Where the body is: measured in the panel's own (unturned) pixels, which
  // the camera does not change, so moving the canvas asks nothing of it.
  const measure = () => {
    const el = here.current;
    const box = el?.closest<HTMLElement>('.kv-panel');
    if (!slot || !el || !box) return;
    let ox = box.clientLeft, oy = box.clientTop;
    for (let n: HTMLElement | null = el; n && n !== box; n = n.offsetParent as HTMLElement | null) {
      ox += n.offsetLeft;
      oy += n.offsetTop;
    }
    // The frame lies above the page's panels; it leaves the offline badge uncovered.
    const badge = box.querySelector<HTMLElement>(':scope > .kv-panel-offline-badge');
    placeSlot(slot, { x: at.x, y: at.y, rot: panel.rotation ?? 0, ox, oy, w: el.offsetWidth, h: el.offsetHeight,
      opacity: panel.opacity ?? 1, hidden, inert: !panel.operable,
      badge: badge ? [box.clientLeft + badge.offsetLeft, box.clientTop + badge.offsetTop + badge.offsetHeight] : null });
  };
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    if (!slot) return;
    addSlot(slot);
    const el = here.current;
    const sizes = el ? new ResizeObserver(() => measureRef.current()) : null;
    if (el) sizes!.observe(el);
    return () => {
      sizes?.disconnect();
      removeSlot(slot);
    };
  }, [slot]);

  // Data and plot changes go to the mounted panel; it renders them itself.
  useEffect(() => {
    slot?.post?.({ kind: 'props', data: panel.data, plot: panel.plot, theme: themeOf(panel.data) });
  }, [panel.data, panel.plot, slot]);

  return (
    <div ref={here} className="kv-fill kv-react-slot" data-frame-slot="" style={{ position: 'relative', minHeight: autoHeight ? height : undefined }}>
      {!shown && !failure && slot && <div className="kv-fill kv-center kv-muted kv-small kv-panel-loading">Loading…</div>}
      {(failure || !slot) && <div className="kv-panel-error kv-panel-error-overlay" role="alert"><strong>This panel failed</strong><pre>{failure ?? built.error}</pre></div>}
    </div>
  );
}

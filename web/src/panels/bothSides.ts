// What the page and a panel's frame both run, written once: painting a
// binary frame, whether the wheel is the canvas's, and how many pushes are
// held for a panel not yet listening. The frame's bridge is built into an
// inline script of its own (runtime/frame-bridge.ts), so this module
// imports nothing of the page.

/** The most pushes held for a panel that cannot take them yet (its document loading, or no listener). */
export const MAX_HELD_PUSHES = 10000;

/** Draws an encoded image (a JPEG unless `mime` says otherwise) onto `target`, sized to the image. */
export async function paintFrame(target: HTMLCanvasElement, bytes: Uint8Array, mime?: string) {
  if (!target) return;
  const copy = new Uint8Array(bytes);
  const bmp = await createImageBitmap(new Blob([copy], { type: mime || 'image/jpeg' }));
  if (target.width !== bmp.width || target.height !== bmp.height) {
    target.width = bmp.width;
    target.height = bmp.height;
  }
  target.getContext('2d')?.drawImage(bmp, 0, 0);
  bmp.close();
}

const SCROLLS = /^(auto|scroll|overlay)$/;
const clips = (overflow: string) => overflow === 'hidden' || overflow === 'clip';

/**
 * Whether something from `el` up to `stop` (exclusive; null for the whole
 * document) scrolls in the wheel's direction and can still scroll that way:
 * the wheel is then its, and not the canvas's. An element scrolls when its
 * overflow says so; the document's scrolling element (the viewport) does
 * unless it or the body clips.
 */
export function scrollsFurther(el: Element | null, dx: number, dy: number, stop: Element | null = null) {
  const doc = el?.ownerDocument;
  const root = doc?.scrollingElement;
  for (let n = el; n && n !== stop; n = n.parentElement) {
    const st = getComputedStyle(n);
    let canY = n === root ? !clips(st.overflowY) : SCROLLS.test(st.overflowY);
    let canX = n === root ? !clips(st.overflowX) : SCROLLS.test(st.overflowX);
    if (n === root && doc?.body) {
      const bs = getComputedStyle(doc.body);
      canY = canY && !clips(bs.overflowY);
      canX = canX && !clips(bs.overflowX);
    }
    if (dy && canY && n.scrollHeight > n.clientHeight + 1
      && (dy < 0 ? n.scrollTop > 0 : n.scrollTop + n.clientHeight < n.scrollHeight - 1)) return true;
    if (dx && canX && n.scrollWidth > n.clientWidth + 1
      && (dx < 0 ? n.scrollLeft > 0 : n.scrollLeft + n.clientWidth < n.scrollWidth - 1)) return true;
  }
  return false;
}

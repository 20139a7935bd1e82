// What a React panel's frame runs: its runtime and the libraries a panel may
// ask for in its "libs", all hashed assets of the web client. The frame has
// no cookie, so on a protected canvas it could not fetch them itself: the
// page fetches each once and hands the text to every frame that asks, where
// the engine compiles identical text only once.
import plotlyUrl from 'plotly.js-cartesian-dist-min/plotly-cartesian.min.js?url';
import runtimeUrl from './runtime/panel-frame.ts?worker&url';
import type { FontAsset, FrameStyles } from './frameProtocol';

const ASSETS: Record<string, string> = { runtime: runtimeUrl, plotly: plotlyUrl };
export const LIBS = ['plotly'];
const texts = new Map<string, Promise<string>>();

export function assetText(name: unknown): Promise<string> {
  if (typeof name !== 'string' || !Object.hasOwn(ASSETS, name)) return Promise.reject(new Error(`no asset "${String(name)}"`));
  let t = texts.get(name);
  if (!t) {
    t = fetch(ASSETS[name], { credentials: 'same-origin' }).then((r) => {
      if (!r.ok) throw new Error(`${ASSETS[name]}: ${r.status}`);
      return r.text();
    });
    t.catch(() => texts.delete(name));
    texts.set(name, t);
  }
  return t;
}

let styles: Promise<FrameStyles> | null = null;

/**
 * The page's style rules as text (the panels' building blocks), and its Latin
 * fonts as bytes: the frame may fetch neither from the daemon itself.
 */
function pageStyles() {
  let css = '';
  const faces: Omit<FontAsset, 'data'>[] = [];
  const urls: string[] = [];
  for (const sheet of [...document.styleSheets]) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    for (const r of [...rules]) {
      if (!(r instanceof CSSFontFaceRule)) {
        css += r.cssText + '\n';
        continue;
      }
      const range = r.style.getPropertyValue('unicode-range');
      const url = /url\(["']?([^"')]+)["']?\)/.exec(r.style.getPropertyValue('src'))?.[1];
      // Basic Latin and Latin Extended; other scripts fall back to the system font.
      if (!url || (range && !/U\+0000-|U\+0100-/i.test(range))) continue;
      faces.push({ family: r.style.getPropertyValue('font-family').replace(/["']/g, '').trim(), weight: r.style.getPropertyValue('font-weight') || 'normal',
        style: r.style.getPropertyValue('font-style') || 'normal', unicodeRange: range || 'U+0-10FFFF' });
      urls.push(new URL(url, sheet.href ?? location.href).href);
    }
  }
  return Promise.all(urls.map((u) => fetch(u, { credentials: 'same-origin' }).then((r) => (r.ok ? r.arrayBuffer() : null), () => null)))
    .then((data) => ({ css, fonts: faces.map((f, i) => ({ ...f, data: data[i] })).filter((f): f is FontAsset => f.data !== null) }));
}

export function frameStyles() {
  return (styles ??= pageStyles());
}

export function parseLibs(v: unknown): string[] {
  if (Array.isArray(v)) return v.filter((x): x is string => typeof x === 'string');
  if (typeof v !== 'string' || !v.trim()) return [];
  try {
    const a = JSON.parse(v);
    return Array.isArray(a) ? a.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** The first library the frame would not know, if any. */
export function unknownLib(names: string[]): string | null {
  return names.find((n) => !LIBS.includes(n.toLowerCase())) ?? null;
}

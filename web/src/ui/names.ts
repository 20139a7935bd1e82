// What people and panels are called on screen.
import type { JsonObject } from '../protocol';

/**
 * The short text inside a person's avatar. Default names differ only in their
 * number (viewer3, viewer12), so the number is what tells them apart; another
 * name ending in a number keeps its first letter before it (Room 2 is R2);
 * other names give the first letters of their first two words.
 */
export function avatarText(name: string): string {
  const n = name.trim();
  const numbered = /^(\D*?)[\s_-]*(\d+)$/u.exec(n);
  if (numbered && numbered[1]) {
    const digits = numbered[2].slice(-4);
    return numbered[1].toLowerCase() === 'viewer' ? digits : (Array.from(numbered[1])[0] + digits).toUpperCase();
  }
  const words = n.split(/[\s_.-]+/u).filter(Boolean);
  if (!words.length) return '?';
  // By code point, so that a name starting with an emoji keeps it whole.
  const first = (w: string) => Array.from(w)[0] ?? '';
  return (first(words[0]) + (words.length > 1 ? first(words[1]) : '')).toUpperCase();
}

/** Dark or light text, whichever reads better on the given #rgb / #rrggbb colour. */
export function inkOn(color: string): string {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return '#111';
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
  // Relative luminance, roughly: light colours get dark text.
  const lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return lum > 0.45 ? '#111' : '#fff';
}

/** The name a source gave a panel ("name", or "label"), if it gave one. */
export function panelName(rec: JsonObject): string | null {
  for (const k of ['name', 'label']) {
    const v = rec[k];
    if (typeof v === 'string' && v.trim()) return v.trim();
  }
  return null;
}

/** A qualified id without its source prefixes: s1:s0:go is "go". */
export const localId = (id: string) => id.slice(id.lastIndexOf(':') + 1);

// Libraries a panel asks for in its "libs", each loaded once on demand.
type Loader = () => Promise<unknown>;

const LOADERS: Record<string, Loader> = {
  plotly: async () => {
    const m: { default?: unknown } = await import('plotly.js-cartesian-dist-min');
    return m.default ?? m;
  },
};

const loaded = new Map<string, Promise<unknown>>();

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

/** Resolves to the globals the panel source sees, named as the panel expects. */
export async function loadLibs(names: string[]): Promise<Record<string, unknown>> {
  const out: Record<string, unknown> = {};
  for (const n of names) {
    const key = n.toLowerCase();
    const load = LOADERS[key];
    if (!load) throw new Error(`unknown library "${n}"`);
    if (!loaded.has(key)) loaded.set(key, load());
    const lib = await loaded.get(key)!;
    out[key === 'plotly' ? 'Plotly' : n] = lib;
  }
  return out;
}

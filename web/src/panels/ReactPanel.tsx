// Runs a "React" panel: loads its libraries, compiles its source, renders it.
import { useEffect, useMemo, useState, createElement } from 'react';
import { compilePanel } from './compile';
import { loadLibs, parseLibs } from './libs';
import { PanelError } from './ErrorBoundary';
import type { PanelApi } from './api';
import type { PanelRecord } from '../canvas/store';

export function ReactPanel({ panel, api, onError }: { panel: PanelRecord; api: PanelApi; onError(m: string): void }) {
  const source = typeof panel.props.source === 'string' ? panel.props.source : '';
  const libsText = JSON.stringify(parseLibs(panel.props.libs));
  const [globals, setGlobals] = useState<Record<string, unknown> | null>(null);
  const [libError, setLibError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setGlobals(null);
    setLibError(null);
    loadLibs(JSON.parse(libsText)).then(
      (g) => live && setGlobals(g),
      (e) => {
        if (!live) return;
        const m = 'could not load ' + libsText + ': ' + String(e?.message ?? e);
        setLibError(m);
        onError(m);
      },
    );
    return () => {
      live = false;
    };
  }, [libsText]);

  const compiled = useMemo(() => {
    if (!globals) return null;
    try {
      return { comp: compilePanel(source, globals), error: null };
    } catch (e) {
      return { comp: null, error: String((e as Error)?.message ?? e) };
    }
  }, [source, globals]);

  useEffect(() => {
    if (compiled?.error) onError(compiled.error);
  }, [compiled]);

  if (libError) return <PanelError message={libError} />;
  if (!compiled) return <div className="kv-fill kv-center kv-muted kv-small kv-panel-loading">Loading…</div>;
  if (compiled.error || !compiled.comp) return <PanelError message={compiled.error ?? 'no component'} />;
  const props = { ...panel.data, _plot: panel.plot };
  return createElement(compiled.comp as never, { canvas: api, props } as never);
}

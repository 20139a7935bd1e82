import { build, defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

const FRAME_SCRIPT = '?frame-script';

/**
 * `import text from './x.ts?frame-script'`: x.ts and what it imports, built
 * into one classic script whose text a panel frame's document carries inline
 * (the frame can fetch nothing of the page's). What x.ts exports is
 * `__kvScript`'s, a variable of that script.
 */
function frameScripts(): Plugin {
  return {
    name: 'frame-scripts',
    enforce: 'pre',
    async resolveId(source, importer) {
      if (!source.endsWith(FRAME_SCRIPT)) return null;
      const r = await this.resolve(source.slice(0, -FRAME_SCRIPT.length), importer, { skipSelf: true });
      return r && r.id + FRAME_SCRIPT;
    },
    async load(id) {
      if (!id.endsWith(FRAME_SCRIPT)) return null;
      const entry = id.slice(0, -FRAME_SCRIPT.length);
      const out = await build({
        configFile: false,
        logLevel: 'warn',
        build: { write: false, minify: true, lib: { entry, formats: ['iife'], name: '__kvScript' } },
      });
      const chunk = [out].flat().flatMap((o) => ('output' in o ? o.output : [])).find((c) => c.type === 'chunk' && c.isEntry);
      if (!chunk || chunk.type !== 'chunk') throw new Error(`${entry}: no script built`);
      for (const m of chunk.moduleIds) this.addWatchFile(m);
      // The text goes into an inline <script>, which ends at the first "</script".
      if (/<\/script|<!--/i.test(chunk.code)) throw new Error(`${entry}: the built script holds "</script" or "<!--"`);
      return `export default ${JSON.stringify(chunk.code.trim())};`;
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [react(), frameScripts()],
  // A React panel's frame loads its runtime as a classic script (a module
  // script would need CORS from the frame's opaque origin).
  worker: { format: 'iife' },
  build: {
    outDir: fileURLToPath(new URL('../web-client', import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    sourcemap: false,
  },
});

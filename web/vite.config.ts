import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  base: './',
  plugins: [react()],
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

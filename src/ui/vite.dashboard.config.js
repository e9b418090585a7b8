// Builds the dashboard (src/ui/dashboard) into build/ui/dashboard, or into
// TARNWELL_DASHBOARD_OUT. The C++ build embeds that folder when it holds a bundle, and the plain
// files of dashboard/fallback otherwise.
import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: resolve(here, 'dashboard'),
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.TARNWELL_DASHBOARD_OUT || resolve(here, '../../build/ui/dashboard'),
    emptyOutDir: true,
    chunkSizeWarningLimit: 800,
  },
});

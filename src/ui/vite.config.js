// Builds the page (src/ui/page) into build/ui/page, or into TARNWELL_UI_OUT. Relative asset
// addresses, so the bundle works from the window's app scheme and from the test host alike.
import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

// The window serves the page from its own scheme, where a module script marked crossorigin
// would need CORS answers; the bundle is same-origin, so the mark goes.
const sameOrigin = {
  name: 'tarnwell-same-origin',
  transformIndexHtml: (html) => html.replace(/ crossorigin(="[^"]*")?/g, ''),
};

export default defineConfig({
  root: resolve(here, 'page'),
  base: './',
  plugins: [sameOrigin],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.TARNWELL_UI_OUT || resolve(here, '../../build/ui/page'),
    emptyOutDir: true,
    chunkSizeWarningLimit: 800,
  },
  test: { root: here, include: ['shared/**/*.test.js'], environment: 'node' },
});

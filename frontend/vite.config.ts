import { defineConfig } from 'vite';

// The build's output folder may be given as QV_PAGE_OUT_DIR (the CMake build
// puts it in its own tree); otherwise dist/ beside this file.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.QV_PAGE_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // Fonts and the logo stay files of their own; nothing is inlined.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 400,
  },
});

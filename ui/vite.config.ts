/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The window host serves the built files from its own URI scheme, so every asset is
// referred to relative to index.html. The host's build puts the output in its own tree.
const outDir = process.env.VARNETTA_UI_OUT || 'dist'

// The maker's web site (update link and video tutorials) is fixed when the pages are built.
const siteUrl = process.env.VARNETTA_SITE_URL || 'https://varnetta.example.com/'

export default defineConfig({
  base: './',
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  define: {
    __VARNETTA_SITE_URL__: JSON.stringify(siteUrl),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // The web view is a current WebKit; nothing older needs to be served.
    target: 'es2022',
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: 'happy-dom',
    // Tests never leave the machine: links and windows opened by a page go nowhere.
    environmentOptions: {
      happyDOM: {
        settings: {
          navigation: { disableMainFrameNavigation: true, disableChildPageNavigation: true, disableChildFrameNavigation: true },
        },
      },
    },
    include: ['src/**/*.test.ts'],
    benchmark: { include: ['bench/**/*.bench.ts'] },
    restoreMocks: true,
    // The suite runs beside the native tests on every core; a page's first mount (the kit
    // compiled on demand) can then take several seconds.
    testTimeout: 30000,
    // Let Vite resolve the kit's own imports as the page build does (Node alone hands
    // the form validator's CommonJS build to the kit, which then accepts every form).
    server: { deps: { inline: ['element-plus'] } },
  },
})

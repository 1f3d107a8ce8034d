import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { resolve } from 'node:path';
import {
  contentSecurityPolicy,
  FLOATINGBALL_INLINE_STYLE,
  loadPageConfig,
  type PageConfig,
  type PageName,
} from './build/page-config.ts';

const PAGES: PageName[] = ['sidebar', 'floatingball', 'updater'];

// Finishes each built document: the floating ball gets its transparent-window style, and every
// page gets its content-security policy first in <head>. The policy is computed from the final
// document, so the hashes of its inline styles match what is served. Only for builds: the dev
// server needs inline styles and its own socket, and the embedded pages are always built ones.
function pageDocuments(config: PageConfig): Plugin {
  return {
    name: 'drovelith-page-documents',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'pre',
      handler(_html, ctx) {
        if (ctx.path !== '/floatingball.html') return [];
        return [{ tag: 'style', children: FLOATINGBALL_INLINE_STYLE, injectTo: 'head' }];
      },
    },
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== 'asset' || !file.fileName.endsWith('.html')) continue;
        const page = PAGES.find((p) => file.fileName === `${p}.html`);
        if (!page) throw new Error(`unexpected page document ${file.fileName}`);
        const html = String(file.source);
        const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
        const csp = contentSecurityPolicy(page, config, styles).replaceAll("'", '&#39;');
        if (!html.includes('<head>')) throw new Error(`${file.fileName} has no <head>`);
        file.source = html.replace('<head>', `<head>\n    <meta http-equiv="Content-Security-Policy" content="${csp}">`);
      }
    },
  };
}

export default defineConfig(() => {
  const config = loadPageConfig();
  return {
    plugins: [react(), tailwindcss(), pageDocuments(config)],
    define: {
      __PAGE_CRASH_DSN__: JSON.stringify(config.crashReportDsn),
      __RELEASE_ENDPOINTS__: JSON.stringify(config.releaseEndpoints),
    },
    server: { port: 1420, strictPort: true, host: '127.0.0.1' },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      target: 'es2022',
      sourcemap: false,
      // The policies allow fonts and images from the page origin only, never data: addresses.
      assetsInlineLimit: 0,
      // Both web views support module preloads natively.
      modulePreload: { polyfill: false },
      rolldownOptions: {
        input: Object.fromEntries(PAGES.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
        output: {
          codeSplitting: {
            groups: [
              // Loaded by all three pages: the UI library, translation set-up and texts, the shell API.
              {
                name: 'framework',
                priority: 30,
                test: /node_modules[\\/](react|react-dom|scheduler|i18next|react-i18next|i18next-browser-languagedetector|html-parse-stringify|void-elements|use-sync-external-store)[\\/]|src[\\/](i18n|shell)[\\/]/,
              },
              // Loaded on demand by the sidebar once the copilot is available: the chat feature but
              // its boot/ part (in the sidebar's own bundle) and components/markdown/, the renderer the
              // chat loads with its libraries when the first answer is drawn.
              {
                name: 'chat',
                priority: 20,
                test: /node_modules[\\/](@ag-ui|zod)[\\/]|src[\\/]features[\\/]chat[\\/](?!index\.ts$|boot[\\/]|components[\\/]markdown[\\/])/,
              },
              // Shared by the sidebar and the floating ball, never loaded by the updater.
              {
                name: 'app',
                // Above the chat, whose telemetry import would otherwise pull the crash reporter into it.
                priority: 25,
                test: /node_modules[\\/]@sentry[\\/]|src[\\/](telemetry|appearance)[\\/]|src[\\/]hooks[\\/](useBackendLogs|subscribe)\.ts$/,
              },
            ],
          },
        },
      },
    },
  };
});

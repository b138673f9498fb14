/// <reference types="vitest/config" />
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const frameScript = fileURLToPath(new URL('./src/lib/reader/frame-script.js', import.meta.url));

// The message frame runs one inline script (frame-script.js, verbatim). A srcdoc frame inherits
// the page's policy, so the page must allow exactly that script by its hash, and nothing else
// inline. The hash goes into a meta policy of index.html (the desktop window has no header) and
// into frame-hash.txt, which `kestro serve` reads for its header policy.
function framePolicy(): Plugin {
  let hash = '';
  return {
    name: 'kestro-frame-policy',
    apply: 'build',
    buildStart() {
      const bytes = readFileSync(frameScript);
      // The HTML parser turns CR LF into LF, which would change the text the browser hashes.
      if (bytes.includes(0x0d)) this.error(`${frameScript} must end its lines with LF only`);
      hash = 'sha256-' + createHash('sha256').update(bytes).digest('base64');
      this.addWatchFile(frameScript);
    },
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        // Right after the charset, before anything it governs.
        const meta = `<meta http-equiv="Content-Security-Policy" content="script-src 'self' '${hash}'; object-src 'none'">`;
        const at = /<meta charset=[^>]*>/i.exec(html) ?? /<head>/i.exec(html);
        if (!at) throw new Error('index.html has no <head>');
        const end = at.index + at[0].length;
        return `${html.slice(0, end)}\n${meta}${html.slice(end)}`;
      },
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'frame-hash.txt', source: hash });
    },
  };
}

// One script and one style sheet with fixed names: the build embeds them into the executable, and
// the page may load nothing inline (its policy forbids inline scripts).
export default defineConfig({
  base: './',
  plugins: [svelte(), framePolicy()],
  build: {
    outDir: process.env.KESTRO_UI_OUT || 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2022',
    rolldownOptions: {
      // Slow plugins on a busy build machine are not worth a warning in every build log.
      checks: { bundlerTimings: false },
      output: {
        entryFileNames: 'app.js',
        assetFileNames: 'app.[ext]',
        codeSplitting: false,
      },
    },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});

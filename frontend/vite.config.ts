import { transformWithEsbuild, type Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The font packages declare `font-display: swap`; the installer wants `fallback`, so that a
// slow font load never makes the text jump after the first paint. Their `.woff` fallbacks are
// dropped: WebKitGTK always takes the `.woff2` file, and the `.woff` twins only fill the binary.
function fontDisplayFallback(): Plugin {
  return {
    name: "qv-font-display-fallback",
    enforce: "pre",
    transform(code, id) {
      if (id.includes("@fontsource") && id.endsWith(".css")) {
        const out = code.replaceAll("font-display: swap", "font-display: fallback").replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, "");
        return { code: out, map: null };
      }
      return null;
    },
  };
}

// JavaScriptCore keeps a script whose characters all fit in Latin-1 at one byte per character;
// a single other character (a language's own name, an arrow) makes it keep the whole script at
// two. The entry chunk, which the page holds for its whole life, has a few hundred such
// characters, so they are written there as escapes. The language chunks stay as they are: they
// are mostly non-Latin text, which escapes would make larger.
function asciiEntryChunk(): Plugin {
  return {
    name: "qv-ascii-entry-chunk",
    apply: "build",
    async generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "chunk" || !file.isEntry || !/[\u0080-\uffff]/.test(file.code)) continue;
        const out = await transformWithEsbuild(file.code, file.fileName, { charset: "ascii", minifyWhitespace: true, format: "esm", sourcemap: false });
        file.code = out.code;
      }
    },
  };
}

export default defineConfig({
  // Relative asset paths: the desktop application serves dist/ from its own URI scheme.
  base: "./",
  plugins: [fontDisplayFallback(), asciiEntryChunk()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    // Fonts stay separate files even when small, so the style sheet stays small.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 400,
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/e2e/**/*.test.ts"],
    environment: "node",
    // Browser tests share the machine with the C++ suites under ctest: a loaded 2-core machine
    // needs far longer than an idle one for a page walk.
    testTimeout: 120000,
    hookTimeout: 180000,
    // expect.poll's wait for the page (1 s by Vitest's default) ends only when the page is stuck.
    expect: { poll: { timeout: 60_000 } },
    maxWorkers: 3,
    minWorkers: 1,
  },
});

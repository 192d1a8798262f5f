// Front-end build: the output is packed into the executable by CMake. Modules it imports from
// src/ carry their .ts extension, as the native config loader wants.
import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { firstPaintScript } from "./src/boot/firstPaint.ts";
import { SOUND_SPECS, synthesiseWav } from "./src/features/settings/soundFiles.ts";
import { thirdPartyLicenses } from "./scripts/third-party-licenses.mjs";

/** Writes tessmark-build.json: how the set was built (nothing reads it at run time). */
function buildManifest(): Plugin {
  return {
    name: "tessmark-build-manifest",
    apply: "build",
    generateBundle(_options, bundle) {
      const reactChunk = Object.keys(bundle).find((name) => /^assets\/react-runtime-[^/]+\.js$/.test(name)) ?? null;
      this.emitFile({
        type: "asset",
        fileName: "tessmark-build.json",
        source: `${JSON.stringify({ schema: 1, releaseGuards: true, minified: true, sourcemap: false, shortcuts: true, reactChunk }, null, 2)}\n`,
      });
    },
  };
}

/** Emits the synthesised notification sounds under /sounds/ (and serves them in development). */
function sounds(): Plugin {
  return {
    name: "tessmark-sounds",
    generateBundle() {
      for (const spec of SOUND_SPECS) this.emitFile({ type: "asset", fileName: `sounds/${spec.file}`, source: synthesiseWav(spec) });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const spec = SOUND_SPECS.find((s) => req.url === `/sounds/${s.file}`);
        if (!spec) return next();
        res.setHeader("Content-Type", "audio/wav");
        res.end(Buffer.from(synthesiseWav(spec)));
      });
    },
  };
}

/** Writes third-party-licenses.json beside the pages: the licences list of the About tab. */
function licenses(): Plugin {
  return {
    name: "tessmark-third-party-licenses",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "third-party-licenses.json", source: JSON.stringify(thirdPartyLicenses()) });
    },
  };
}

/** Inlines the first-paint script where index.html marks it, ahead of every module. */
function firstPaint(): Plugin {
  return {
    name: "tessmark-first-paint",
    transformIndexHtml(html) {
      const marker = "<!--first-paint-->";
      if (!html.includes(marker)) throw new Error(`index.html lacks ${marker}`);
      return html.replace(marker, `<script>${firstPaintScript()}</script>`);
    },
  };
}

export default defineConfig({
  plugins: [react(), firstPaint(), buildManifest(), sounds(), licenses()],
  base: "/",
  build: {
    outDir: "dist",
    sourcemap: false,
    minify: true,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react-runtime";
          return undefined;
        },
      },
    },
  },
  server: { host: "127.0.0.1", port: 19421, strictPort: true },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    // Writes the generated command names and message keys the sources import.
    globalSetup: ["./scripts/generate-types.mjs"],
    // The language tables load on demand in the windows; tests read both from the start.
    setupFiles: ["./tests/unit/languageTables.ts"],
    // The suite runs beside the desktop tests; on a busy machine a test's first import alone can
    // take seconds.
    testTimeout: 30000,
    // One module graph per worker for all its files: importing the UI libraries again for each
    // file took four fifths of the run. A file that swaps a module's seam restores it after.
    isolate: false,
  },
});

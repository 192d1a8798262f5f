// What the main window loads at start: the modules its entry reaches through static imports (a
// lazy import() is fetched on first use). The chart library is large and only drawn in the
// statistics drawer and the private-records trend, so it must stay out of that set.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(__dirname, "../../src");
const STATIC_IMPORT = /(?:^|[;\n])\s*(?:import|export)\s+(?!type\b)(?:[^'"]*?\sfrom\s+)?["']([^"']+)["']/g;

function resolve(from: string, specifier: string): string | null {
  const base = path.resolve(path.dirname(from), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (/\.(ts|tsx)$/.test(candidate) && existsSync(candidate)) return candidate;
  }
  return null;
}

/** Packages the static import graph from `entries` reaches, with one importing module each. */
function staticPackages(entries: string[]): Map<string, string> {
  const packages = new Map<string, string>();
  const seen = new Set<string>();
  const todo = entries.map((e) => path.join(SRC, e));
  while (todo.length) {
    const file = todo.pop()!;
    if (seen.has(file)) continue;
    seen.add(file);
    for (const match of readFileSync(file, "utf8").matchAll(STATIC_IMPORT)) {
      const specifier = match[1];
      if (specifier.startsWith(".")) {
        const next = resolve(file, specifier);
        if (next) todo.push(next);
      } else if (!packages.has(specifier)) {
        packages.set(specifier, path.relative(SRC, file));
      }
    }
  }
  return packages;
}

describe("the main window's start-up modules", () => {
  const packages = staticPackages(["main.tsx", "features/main-window/App.tsx", "features/main-window/MainWindowFailure.tsx"]);

  it("reach the UI library but not the chart library", () => {
    expect([...packages.keys()].some((name) => name === "antd")).toBe(true);
    const charts = [...packages].filter(([name]) => name === "echarts" || name.startsWith("echarts/"));
    expect(charts).toEqual([]);
  });

  it("finds the chart library where it is drawn and stops at lazy imports", () => {
    // The statistics drawer draws with the chart library and is itself fetched on first use.
    const statistics = staticPackages(["features/statistics/StatisticsView.tsx"]);
    expect([...statistics.keys()].some((name) => name.startsWith("echarts"))).toBe(true);
    const privacyEntry = staticPackages(["features/privacy/index.ts"]);
    expect([...privacyEntry.keys()].some((name) => name.startsWith("echarts"))).toBe(false);
  });
});

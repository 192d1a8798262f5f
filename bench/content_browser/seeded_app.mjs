// A store of mixed records seeded by content_list_seed and the real application serving it
// under Xvfb with its loopback test bridge: what the browser benchmarks of the lists share.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const source = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(source, "frontend/package.json"));
export const { chromium } = require("playwright-core");
const seed = await import(join(source, "frontend/tests/browser/seed.mjs"));
const { bridgeFromUrl } = seed;
/** The browser tests' Chromium. */
export const launchChromium = seed.launchChromium;

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const ms = (value) => `${value.toFixed(0)} ms`;

// Seeds `records` records into a fresh home, starts the application on it and waits for its
// bridge. stop() ends the application and removes the home.
export async function startSeededApp(build, records) {
  const home = mkdtempSync(join(tmpdir(), "tessmark-list-bench-"));
  const remove = () => rmSync(home, { recursive: true, force: true });
  try {
    const seeding = Date.now();
    const seeded = spawnSync(join(build, "bench/content_list_seed"), [home, String(records)], { stdio: "inherit" });
    if (seeded.status !== 0) throw new Error("seeding failed");
    console.log(`store: ${records} records seeded in ${ms(Date.now() - seeding)}`);
    const app = await startAppOnHome(build, home);
    return {
      ...app,
      stop: () => {
        app.stop();
        remove();
      },
    };
  } catch (error) {
    remove();
    throw error;
  }
}

// Starts the application on an existing home (its store under .pix_hub) and waits for its
// bridge; `cores` pins it (taskset list). stop() ends the application and leaves the home.
export async function startAppOnHome(build, home, cores = null) {
  let app = null;
  const stop = () => {
    if (app) {
      try {
        process.kill(-app.pid, "SIGTERM");
      } catch {}
    }
  };
  try {
    // A fresh home would open the first-start guide over the window.
    writeFileSync(join(home, ".pix_hub", "onboarding.json"), JSON.stringify({ completed: true, roles: [], tipsEnabled: false, dismissedTips: [], copyCount: 0 }));

    mkdirSync(join(home, "rt"), { mode: 0o700, recursive: true });
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: join(home, "rt"),
      NO_AT_BRIDGE: "1",
      TESSMARK_TEST_BRIDGE: join(home, "bridge.json"),
    };
    delete env.DISPLAY;
    rmSync(join(home, "bridge.json"), { force: true });
    const command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session", "--", join(build, "src/main/tessmark")];
    app = spawn(cores ? "taskset" : command[0], cores ? ["-c", cores, ...command] : command.slice(1), {
      env,
      detached: true,
      stdio: "ignore",
    });
    for (let i = 0; i < 600 && !existsSync(join(home, "bridge.json")); i++) await new Promise((r) => setTimeout(r, 50));
    const { port, token } = JSON.parse(readFileSync(join(home, "bridge.json"), "utf8"));
    const url = `http://127.0.0.1:${port}/#bridgeToken=${token}`;
    return { home, url, bridge: bridgeFromUrl(url), stop };
  } catch (error) {
    stop();
    throw error;
  }
}

// Answers the browser's preferences with `browseMode` ("combined" or "separate"), the image
// workspace first, so the list under test opens without touching the stored preferences.
export function preferBrowseMode(page, browseMode) {
  return page.route("**/__ipc/invoke", async (route) => {
    const request = JSON.parse(route.request().postData() ?? "{}");
    if (request.cmd === "get_content_preferences") {
      return route.fulfill({
        contentType: "application/json",
        body: JSON.stringify({ ok: { workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode } }),
      });
    }
    return route.continue();
  });
}

// Marks in page time: window.__bench.first when `selector` first matches, every long task, and
// window.__bench.firstCommand when the page's code sends its first command (the scripts before
// it come through the test bridge, which the web view's own scheme does not go through).
export function markFirstAndLongTasks(page, selector) {
  return page.addInitScript((wanted) => {
    window.__bench = { first: null, longTasks: [], firstCommand: null };
    const send = window.fetch;
    window.fetch = function (...args) {
      if (window.__bench.firstCommand === null && String(args[0]).includes("/__ipc/")) window.__bench.firstCommand = performance.now();
      return send.apply(this, args);
    };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__bench.longTasks.push({ at: entry.startTime, duration: entry.duration });
    }).observe({ type: "longtask", buffered: true });
    new MutationObserver(() => {
      if (window.__bench.first === null && document.querySelector(wanted)) window.__bench.first = performance.now();
    }).observe(document, { childList: true, subtree: true });
  }, selector);
}

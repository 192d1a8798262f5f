// What the window reads again after a write while a list is shown, on an existing store (e.g.
// one seeded by record_scale_seed): the page in Chromium through the test bridge shows a list,
// then new paste items are saved as clipboard collection saves them (the record, then its
// event); every command the page sends in the 2 s after each write is counted with its answer's
// bytes and time. With --window app the application's own window is measured instead (no
// Chromium page: what a user's window waits). The save command sends its own addition event
// too, so a per-kind list hears each write twice. A figure-printing script, not a test.
//
//   node bench/content_browser/write_rereads.mjs BUILD_DIR STORE_HOME [--writes 5] [--cores 5,6]
//        [--view content|paste|image|path] [--window app] [--verbose]
// The store is copied to a scratch home first (the writes change it).
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { launchChromium, median, preferBrowseMode, startAppOnHome } from "./seeded_app.mjs";
import { until } from "../../frontend/tests/browser/seed.mjs";

const build = resolve(process.argv[2]);
const store = resolve(process.argv[3]);
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const writes = Number(option("--writes", 5));
const cores = option("--cores", null);
const only = option("--view", null);
const verbose = process.argv.includes("--verbose");
const inApp = option("--window", "page") === "app";

const VIEWS = [
  { name: "combined list", mode: "combined", open: "content", rows: ".content-rows .content-card" },
  { name: "paste list", mode: "separate", open: "paste", rows: "[data-history-kind='paste'] [data-record-id]" },
  { name: "image list", mode: "separate", open: "image", rows: "[data-history-row]" },
  { name: "file-reference list", mode: "separate", open: "path", rows: "[data-history-kind='path_ref'] [data-record-id]" },
];

const scratch = mkdtempSync(join(tmpdir(), "tessmark-rereads-"));
let running = null;
let browser = null;
try {
  const home = join(scratch, "home");
  if (spawnSync("cp", ["-a", store, home]).status !== 0) throw new Error("copying the store failed");
  running = await startAppOnHome(build, home, cores);
  const { url, bridge } = running;
  const emit = (event, payload) => bridge.emit(event, payload);
  const appWindow = (script) => bridge.inWindow(script);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let written = 0;
  const write = async () => {
    written += 1;
    await bridge.invoke("save_text_snippet", { content: `reread bench ${written} ${Date.now()}` });
    const found = await bridge.invoke("query_active_paste_snippets", { pinnedFirst: false, cursor: null, limit: 1 });
    // As the collector tells of a text it gave no tag and whose save archived nothing (no source
    // program; the paste limit is off in a seeded store).
    await emit("clipboard-collection-saved", { kind: "paste", count: 1, recordIds: [found.items[0].id], tagsUnchanged: true });
  };
  const report = (view, perWrite) => {
    const byCommand = new Map();
    for (const round of perWrite)
      for (const call of round) {
        const entry = byCommand.get(call.cmd) ?? { count: 0, bytes: [], ms: [] };
        entry.count += 1;
        entry.bytes.push(call.bytes);
        entry.ms.push(call.ms);
        byCommand.set(call.cmd, entry);
      }
    console.log(`\n${view.name}${inApp ? " (application window)" : ""}: per write (${writes} writes)`);
    const total = perWrite.map((round) => round.reduce((sum, c) => sum + c.bytes, 0));
    console.log(`  all calls: ${perWrite.map((r) => r.length).join(", ")} calls; median ${median(total)} bytes`);
    for (const [cmd, entry] of [...byCommand].sort((a, b) => median(b[1].bytes) - median(a[1].bytes)))
      console.log(`  ${cmd}: ${(entry.count / writes).toFixed(1)} a write, ${median(entry.bytes)} bytes, median ${median(entry.ms).toFixed(1)} ms (max ${Math.max(...entry.ms).toFixed(1)})`);
  };
  for (const view of inApp ? VIEWS.filter((v) => !only || v.open === only) : []) {
    await bridge.invoke("save_content_preferences", { browseMode: view.mode });
    await appWindow("location.reload(); return true;");
    await pause(3000);
    await until(() => appWindow("return !!document.querySelector('.app-shell')"), "the application window");
    await appWindow(`
      const calls = (window.__rereads = []);
      const handler = window.webkit.messageHandlers.tessmark;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = async (text) => {
        const began = performance.now();
        const reply = await post(text);
        calls.push({ cmd: JSON.parse(text).cmd, at: began - (window.__rereadsFrom ?? began), ms: performance.now() - began, bytes: String(reply).length });
        return reply;
      };
      document.querySelector("[data-workspace-option='${view.open}']")?.click();
      return true;`);
    await until(() => appWindow(`return !!document.querySelector(${JSON.stringify(view.rows)})`), `the ${view.name}`);
    await pause(4000);
    const perWrite = [];
    for (let i = 0; i < writes; i++) {
      await appWindow("window.__rereads.length = 0; window.__rereadsFrom = performance.now(); return true;");
      await write();
      await pause(2000);
      perWrite.push(JSON.parse(await appWindow("return JSON.stringify(window.__rereads)")));
      // When each call began after the write was sent, and how long it took.
      if (verbose) console.log(`    ${perWrite.at(-1).map((c) => `${c.cmd}@${Math.round(c.at)}+${Math.round(c.ms)}`).join(" ")}`);
    }
    report(view, perWrite);
  }
  if (!inApp) browser = await launchChromium();
  for (const view of inApp ? [] : VIEWS.filter((v) => !only || v.open === only)) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await preferBrowseMode(page, view.mode);
    let calls = [];
    page.on("requestfinished", async (request) => {
      if (!request.url().includes("/__ipc/invoke")) return;
      let cmd = "?";
      let args = null;
      try {
        ({ cmd, args } = JSON.parse(request.postData() ?? "{}"));
      } catch {}
      const timing = request.timing();
      const body = await (await request.response())?.body().catch(() => null);
      calls.push({ cmd, at: Date.now(), ms: timing.responseEnd, bytes: body?.length ?? 0 });
      if (verbose) console.log(`    ${cmd} ${String(JSON.stringify(args ?? null)).slice(0, 160)} ${body?.length ?? 0} bytes`);
    });
    await page.goto(url);
    await page.waitForSelector(".app-shell", { timeout: 120000 });
    const option = `[data-workspace-option='${view.open}']`;
    if (await page.$(option)) await page.click(option, { timeout: 120000 });
    await page.waitForSelector(view.rows, { timeout: 120000 });
    await page.waitForTimeout(4000);
    const perWrite = [];
    for (let i = 0; i < writes; i++) {
      calls = [];
      await write();
      await page.waitForTimeout(2000);
      perWrite.push(calls);
    }
    await page.close();
    report(view, perWrite);
  }
} finally {
  await browser?.close();
  running?.stop();
  rmSync(scratch, { recursive: true, force: true });
}

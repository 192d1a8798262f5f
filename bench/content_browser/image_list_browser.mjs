// The per-kind image list (separate browse mode) on a large store, measured in Chromium
// through the test bridge: the back end's page, search and later-page answers, the list's
// first paint, search round trips from typing to the narrowed list, and paging with the
// list's "load more" while keys are pressed in its search box. A figure-printing script, not
// a test.
//
//   node bench/content_browser/image_list_browser.mjs BUILD_DIR [RECORDS=100000]
// Needs xvfb-run, dbus-run-session, /usr/bin/chromium and the front end's node_modules.
import { join, resolve } from "node:path";

import { launchChromium, markFirstAndLongTasks, median, ms, preferBrowseMode, source, startSeededApp } from "./seeded_app.mjs";

const build = resolve(process.argv[2] ?? join(source, "build"));
const records = Number(process.argv[3] ?? 100000);
const rows = ".image-history .history-list > .history-row[role='option']";

let running = null;
let browser = null;
try {
  running = await startSeededApp(build, records);
  const { url, bridge } = running;

  // The back end alone, with the arguments the list sends.
  const args = (extra) => ({ limit: 100, pinnedFirst: true, includeVersions: false, includeArchived: false, ...extra });
  const timeIt = async (name, call) => {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      await call();
      times.push(performance.now() - start);
    }
    console.log(`back end query_active_history, ${name}: median ${ms(median(times))} (of 5)`);
  };
  await timeIt("first page", () => bridge.invoke("query_active_history", args({})));
  await timeIt("search, rare word", () => bridge.invoke("query_active_history", args({ search: "xylophone" })));
  await timeIt("search, common word", () => bridge.invoke("query_active_history", args({ search: "common" })));
  let cursor = null;
  for (let i = 0; i < 10; i++) cursor = (await bridge.invoke("query_active_history", args(cursor ? { cursor } : {}))).nextCursor;
  await timeIt("11th page", () => bridge.invoke("query_active_history", args({ cursor })));

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  // The separate browse mode, image workspace first.
  await preferBrowseMode(page, "separate");
  await markFirstAndLongTasks(page, rows);

  // The image workspace opens first, so the rows may come before the shell is reported ready:
  // the figures count from navigation start and from the page's DOMContentLoaded.
  const firstPaints = [];
  for (let run = 0; run < 3; run++) {
    await page.goto(url);
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    if (!(await page.$(".image-history"))) await page.click("[data-workspace-option='image']", { timeout: 60000 });
    await page.waitForSelector(rows, { timeout: 60000 });
    const [firstRow, loaded, command] = await page.evaluate(() => [window.__bench.first, performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? 0, window.__bench.firstCommand]);
    firstPaints.push({ fromLoad: firstRow, fromDom: firstRow - loaded, fromCommand: firstRow - command });
    if (run < 2) await page.reload();
  }
  console.log(
    `first paint of the image list: median ${ms(median(firstPaints.map((p) => p.fromLoad)))} after navigation start, ${ms(median(firstPaints.map((p) => p.fromDom)))} after DOMContentLoaded, ${ms(median(firstPaints.map((p) => p.fromCommand)))} after the page's first command`,
  );

  // Search round trips: from typing the word (the box debounces) to the list showing only
  // rows whose text holds it, after the answer to that search arrived.
  const box = page.locator(".image-history .history-search input");
  const answered = (word) =>
    page.waitForResponse((response) => {
      if (!response.url().includes("__ipc/invoke")) return false;
      const request = JSON.parse(response.request().postData() ?? "{}");
      return request.cmd === "query_active_history" && (request.args?.search ?? "") === word && !request.args?.cursor;
    }, { timeout: 60000 });
  const shown = (word) =>
    page.waitForFunction(
      ([selector, text]) => {
        const list = [...document.querySelectorAll(selector)];
        if (text === "") return list.length >= 100;
        return list.length > 0 && list.every((row) => row.querySelector(".history-row-summary")?.textContent?.toLowerCase().includes(text));
      },
      [rows, word],
      { timeout: 60000 },
    );
  const search = async (word) => {
    if ((await box.inputValue()) !== word) await Promise.all([answered(word), box.fill(word)]);
    await shown(word);
  };
  for (const word of ["xylophone", "99999", "common"]) {
    const times = [];
    for (let i = 0; i < 3; i++) {
      await search("");
      const start = await page.evaluate(() => performance.now());
      await search(word);
      times.push((await page.evaluate(() => performance.now())) - start);
    }
    console.log(`search round trip "${word}": median ${ms(median(times))} (of 3, the box's debounce included)`);
  }

  // Paging: "load more" ten times; a key is pressed in the search box while each page loads.
  await search("");
  const since = await page.evaluate(() => performance.now());
  const keyDelays = [];
  const pageTimes = [];
  for (let pageNo = 0; pageNo < 10; pageNo++) {
    const before = await page.$$eval(rows, (list) => list.length);
    const start = Date.now();
    await page.click(".image-history .history-load-more button");
    const delay = await page.evaluate(
      () =>
        new Promise((done) => {
          const input = document.querySelector(".image-history .history-search input");
          const start = performance.now();
          input.dispatchEvent(new KeyboardEvent("keydown", { key: "Shift", bubbles: true }));
          requestAnimationFrame(() => done(performance.now() - start));
        }),
    );
    keyDelays.push(delay);
    await page.waitForFunction(([selector, n]) => document.querySelectorAll(selector).length > n, [rows, before], { timeout: 60000 });
    pageTimes.push(Date.now() - start);
  }
  const loaded = await page.$$eval(rows, (list) => list.length);
  const longTasks = await page.evaluate((from) => window.__bench.longTasks.filter((t) => t.at >= from).map((t) => t.duration), since);
  console.log(`paging: ${loaded} rows after 10 further pages, median ${ms(median(pageTimes))} per page (click to rows on screen), longest ${ms(Math.max(...pageTimes))}`);
  console.log(
    `while pages load: key-to-frame delay median ${ms(median(keyDelays))}, max ${ms(Math.max(...keyDelays))}; long tasks ${longTasks.length}, longest ${ms(Math.max(0, ...longTasks))}`,
  );
} finally {
  await browser?.close();
  running?.stop();
}

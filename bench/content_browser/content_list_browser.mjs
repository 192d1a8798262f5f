// The combined content list on a large store, measured in Chromium through the test bridge:
// the back end's page and search answers, the list's first paint, search round trips from
// Enter to the narrowed list, and how responsive the page stays while further pages load
// (long tasks and key-to-frame delay of the search box). A figure-printing script, not a test.
//
//   node bench/content_browser/content_list_browser.mjs BUILD_DIR [RECORDS=100000]
// Needs xvfb-run, dbus-run-session, /usr/bin/chromium and the front end's node_modules.
import { join, resolve } from "node:path";

import { launchChromium, markFirstAndLongTasks, median, ms, preferBrowseMode, source, startSeededApp } from "./seeded_app.mjs";

const build = resolve(process.argv[2] ?? join(source, "build"));
const records = Number(process.argv[3] ?? 100000);

let running = null;
let browser = null;
try {
  running = await startSeededApp(build, records);
  const { url, bridge } = running;

  // The back end alone.
  const query = (extra) => ({ query: { kind: null, scope: "history", search: "", tagIds: [], groupsOnly: false, onlyFavorites: false, limit: 50, cursor: null, ...extra } });
  for (const [name, extra] of [
    ["first page", {}],
    ["search, rare word", { search: "xylophone" }],
    ["search, common word", { search: "common" }],
  ]) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const start = performance.now();
      await bridge.invoke("query_content_records", query(extra));
      times.push(performance.now() - start);
    }
    console.log(`back end query_content_records, ${name}: median ${ms(median(times))} (of 5)`);
  }

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  // The combined browse mode shows the list.
  await preferBrowseMode(page, "combined");
  await markFirstAndLongTasks(page, ".content-rows .content-card");

  const firstPaints = [];
  for (let run = 0; run < 3; run++) {
    await page.goto(url);
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    const clicked = await page.evaluate(() => performance.now());
    if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
    await page.waitForSelector(".content-rows .content-card", { timeout: 60000 });
    const [firstCard, shell] = await page.evaluate(() => [window.__bench.first, performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? 0]);
    firstPaints.push({ fromLoad: firstCard, fromShell: firstCard - Math.max(clicked, shell) });
    if (run < 2) await page.reload();
  }
  console.log(`first paint of the list: median ${ms(median(firstPaints.map((p) => p.fromLoad)))} after navigation start, ${ms(median(firstPaints.map((p) => p.fromShell)))} after the window was ready`);

  // Search round trips: Enter to the narrowed list on screen.
  const box = page.locator(".content-browser-search input");
  for (const word of ["xylophone", "99999", "common"]) {
    const times = [];
    for (let i = 0; i < 3; i++) {
      await box.fill("");
      await box.press("Enter");
      await page.waitForFunction(() => document.querySelectorAll(".content-rows .content-card").length >= 50, null, { timeout: 60000 });
      await box.fill(word);
      const start = await page.evaluate(() => performance.now());
      await box.press("Enter");
      await page.waitForFunction(
        (text) => {
          const hits = [...document.querySelectorAll(".content-rows .search-hit")].map((h) => h.textContent);
          return document.querySelector(".content-browser")?.getAttribute("aria-busy") === "false" && hits.length > 0 && hits.every((h) => h === text);
        },
        word,
        { timeout: 60000 },
      );
      times.push((await page.evaluate(() => performance.now())) - start);
    }
    console.log(`search round trip "${word}": median ${ms(median(times))} (of 3)`);
  }

  // Responsiveness while pages load: scroll through 10 pages while typing into the search box.
  await box.fill("");
  await box.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll(".content-rows .content-card").length >= 50, null, { timeout: 60000 });
  const since = await page.evaluate(() => performance.now());
  const keyDelays = [];
  const loadStart = Date.now();
  for (let pageNo = 0; pageNo < 10; pageNo++) {
    const before = await page.$$eval(".content-rows > [data-row-key]", (rows) => rows.length);
    // The list asks for the next page when its "load more" row scrolls into view.
    await page.$eval(".content-load-more", (el) => el.scrollIntoView({ block: "end" }));
    // A key pressed while the page loads: time from the key to the next frame with its text.
    const delay = await page.evaluate(
      () =>
        new Promise((done) => {
          const input = document.querySelector(".content-browser-search input");
          const start = performance.now();
          input.focus();
          input.dispatchEvent(new KeyboardEvent("keydown", { key: "x", bubbles: true }));
          requestAnimationFrame(() => done(performance.now() - start));
        }),
    );
    keyDelays.push(delay);
    await page.waitForFunction((n) => document.querySelectorAll(".content-rows > [data-row-key]").length > n, before, { timeout: 60000 });
  }
  const loaded = await page.$$eval(".content-rows > [data-row-key]", (rows) => rows.length);
  const longTasks = await page.evaluate((from) => window.__bench.longTasks.filter((t) => t.at >= from).map((t) => t.duration), since);
  console.log(`paging: ${loaded} rows after 10 further pages in ${ms(Date.now() - loadStart)}`);
  console.log(
    `while pages load: key-to-frame delay median ${ms(median(keyDelays))}, max ${ms(Math.max(...keyDelays))}; long tasks ${longTasks.length}, longest ${ms(Math.max(0, ...longTasks))}`,
  );
} finally {
  await browser?.close();
  running?.stop();
}

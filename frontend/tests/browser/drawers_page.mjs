// The title-bar drawers on a store seeded through the real commands, in headless Chromium through
// the loopback test bridge: statistics (counts per day, week and month and the calendar's marked
// days), the archive browser (months with counts, paging without repeats, restore and delete seen
// at once and after a reload), the favorites browser (three kinds, pinned first, unfavorite with
// undo) and the tag manager (create, rename, delete, a system tag refused, the record's tag picker
// offering the new tag at once). Every drawer is read in both languages for raw message keys.
// Prints one line per check.
//   usage: drawers_page.mjs URL
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeFromUrl, failureCount, launchChromium, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: drawers_page.mjs URL");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const messageKeys = new Set(readFileSync(join(here, "../../src/i18n/message-keys.txt"), "utf8").split("\n").filter(Boolean));

const bridge = bridgeFromUrl(url);
const DAY = 86_400_000;
const pad = (n) => String(n).padStart(2, "0");
const localDay = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
/** Local noon of the day `days` after `from`'s day. */
const noonAfter = (from, days) => {
  const d = new Date(from);
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() + days);
  return d.getTime();
};

// Statistics: images on three known days, the first two in one ISO week, the third two weeks on.
const today = Date.now();
const back = noonAfter(today, -63);
const monday = noonAfter(back, -((new Date(back).getDay() + 6) % 7));
const statDays = [
  { at: monday, count: 2 },
  { at: noonAfter(monday, 2), count: 1 },
  { at: noonAfter(monday, 14), count: 3 },
];
const statTimes = statDays.flatMap((d) => Array.from({ length: d.count }, (_, i) => d.at + i * 60_000));
await seedStore(bridge, { count: statTimes.length, kinds: ["ocr"], label: "stats", timestamp: (i) => statTimes[i] });

// Archive: 53 images entered in one month and 2 in an earlier one, all archived.
const monthStart = (monthsBack) => {
  const d = new Date(today);
  d.setHours(12, 0, 0, 0);
  d.setDate(10);
  d.setMonth(d.getMonth() - monthsBack);
  return d.getTime();
};
const busyMonth = monthStart(5);
const quietMonth = monthStart(6);
const monthKey = (ms) => localDay(ms).slice(0, 7);
const archiveTimes = [...Array.from({ length: 53 }, (_, i) => busyMonth + i * 60_000), busyMonth - 33 * DAY + 60_000, busyMonth - 33 * DAY];
const archived = await seedStore(bridge, { count: archiveTimes.length, kinds: ["ocr"], label: "arch", timestamp: (i) => archiveTimes[i] });
const quietKey = monthKey(quietMonth);
await bridge.invoke("set_content_archive", { references: archived.ocr.map((id) => ({ kind: "ocr", id })), archived: true, aiReview: { changeIds: [] } });

// Favorites: two of each kind; one image and one pasted text pinned among the favorites.
const favorites = await seedStore(bridge, { count: 6, label: "fav" });
const favoriteCommand = { ocr: "set_history_favorite", paste: "set_paste_favorite", path_ref: "set_path_reference_favorite" };
for (const record of favorites.records) await bridge.invoke(favoriteCommand[record.kind], { recordId: record.id, favorite: true, aiReview: { changeIds: [] } });
const [pinnedImage, plainImage] = [favorites.ocr[1], favorites.ocr[0]];
await bridge.invoke("set_history_favorite_pin", { recordId: pinnedImage, pinned: true });
const pinnedPaste = favorites.paste[0];
await bridge.invoke("set_record_pin", { kind: "paste", scope: "favorites", recordId: pinnedPaste, pinned: true });
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "combined" });
console.log("seeded statistics, archive and favorites");

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
page.on("console", (m) => m.type() === "error" && console.error(`page: ${m.text()}`));
// The commands the page sends, by name.
const sent = [];
page.on("request", (request) => {
  if (!request.url().includes("/__ipc/invoke")) return;
  try {
    sent.push(JSON.parse(request.postData() ?? "{}").cmd);
  } catch {}
});

async function loadPage() {
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
}
const drawerSelector = (key) => `.drawer-${key}`;
async function openDrawer(key, digit) {
  await page.waitForSelector(`.topbar [data-topbar-shortcut="${digit}"]`, { timeout: 60000 });
  await page.click(`.topbar [data-topbar-shortcut="${digit}"]`);
  await page.waitForSelector(`${drawerSelector(key)} .ant-drawer-body, ${drawerSelector(key)}.ant-drawer-open, ${drawerSelector(key)}`, { timeout: 60000 });
}
async function closeDrawers() {
  await page.keyboard.press("Escape");
  await until(async () => (await page.locator(".ant-drawer-open").count()) === 0, "the drawer to close", 10000, { soft: true });
}
/** The texts a drawer shows (text nodes, placeholders and labels) that are a message key itself. */
const rawKeysIn = async (selector) => {
  const texts = await page.$$eval(`${selector} *`, (nodes) => {
    const out = [];
    for (const node of nodes) {
      for (const child of node.childNodes) if (child.nodeType === 3 && child.textContent.trim()) out.push(child.textContent.trim());
      // Icons are labelled with their own names ("close"), not with texts of ours.
      if (node.getAttribute("role") === "img") continue;
      for (const attribute of ["placeholder", "aria-label", "title"]) if (node.getAttribute(attribute)) out.push(node.getAttribute(attribute));
    }
    return out;
  });
  return texts.filter((text) => messageKeys.has(text));
};
const recordOf = async (kind, id) => (await bridge.invoke("get_content_records", { references: [{ kind, id }], summary: true }))[0]?.record ?? null;
/**
 * Clicks the undo link of the next toast that says `text` the moment it appears (its undo is
 * offered for 3 s); toasts already on the page, an earlier step's, are left alone.
 */
const armUndo = (text) =>
  page.evaluate((wanted) => {
    window.__undoTaken = false;
    const earlier = new Set(document.querySelectorAll(".content-undo-toast"));
    const take = () => {
      const toast = [...document.querySelectorAll(".content-undo-toast")].find((t) => !earlier.has(t) && t.textContent.includes(wanted));
      const link = toast?.querySelector(".content-undo-action");
      if (!link) return false;
      link.click();
      window.__undoTaken = true;
      return true;
    };
    const observer = new MutationObserver(() => take() && observer.disconnect());
    observer.observe(document.body, { childList: true, subtree: true });
  }, text);

try {
  await loadPage();

  // ---- statistics ----
  {
    await openDrawer("stats", 2);
    const stats = `${drawerSelector("stats")} .stats-view`;
    await page.waitForSelector(`${stats} .stats-trend-table tr[data-bucket]`, { timeout: 60000 });
    const bucketCounts = () =>
      page.$$eval(`${stats} .stats-trend-table tr[data-bucket]`, (rows) => rows.map((r) => [r.dataset.bucket, Number(r.querySelector("td[data-series='ocr']")?.textContent ?? NaN)]));
    const expectDays = statDays.map((d) => [localDay(d.at), d.count]);
    const byDay = new Map(await bucketCounts());
    verify(
      expectDays.every(([key, n]) => byDay.get(key) === n) && byDay.get(localDay(noonAfter(monday, 1))) === 0,
      "the day chart counts each seeded day and shows the days between as 0",
      JSON.stringify([...byDay].filter(([, n]) => n > 0)),
    );
    const keys = [...byDay.keys()];
    verify(keys[keys.length - 1] === localDay(Date.now()) && keys.every((k, i) => i === 0 || k > keys[i - 1]), "the day axis runs without gaps to today", `${keys[0]}..${keys[keys.length - 1]}`);

    // The line chart is painted: its canvas holds pixels of the image series' colour (#5470c6).
    const painted = await page.$eval(`${stats} .stats-trend-chart canvas`, (canvas) => {
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let hits = 0;
      for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - 0x54) < 12 && Math.abs(data[i + 1] - 0x70) < 12 && Math.abs(data[i + 2] - 0xc6) < 12 && data[i + 3] > 200) hits += 1;
      return hits;
    });
    verify(painted > 50, "the line chart draws the image series on its canvas", `${painted} pixels`);

    await page.locator(`${stats} .ant-segmented-item`, { hasText: "按周" }).click();
    await until(async () => (await page.$eval(stats, (e) => e.dataset.granularity)) === "week", "the week granularity");
    const weeks = await bucketCounts();
    // The archived images of earlier months fill other weeks; the seeded days give 3, 0, 3.
    const at = weeks.findIndex(([, n], i) => n === 3 && weeks[i + 1]?.[1] === 0 && weeks[i + 2]?.[1] === 3);
    verify(
      at >= 0 && /^\d{4}-W\d\d$/.test(weeks[at][0]),
      "the week chart sums the two days of one week and shows the empty week between",
      JSON.stringify(weeks.filter(([, n]) => n > 0)),
    );

    await page.locator(`${stats} .ant-segmented-item`, { hasText: "按月" }).click();
    await until(async () => (await page.$eval(stats, (e) => e.dataset.granularity)) === "month", "the month granularity");
    const months = new Map(await bucketCounts());
    const expectMonths = new Map();
    for (const d of statDays) expectMonths.set(localDay(d.at).slice(0, 7), (expectMonths.get(localDay(d.at).slice(0, 7)) ?? 0) + d.count);
    // The archived images of earlier months count too: they were created then.
    const archivedMonths = new Map([[monthKey(busyMonth), 53], [quietKey, 2]]);
    verify(
      [...expectMonths].every(([key, n]) => months.get(key) === n) && [...archivedMonths].every(([key, n]) => months.get(key) === n),
      "the month chart sums the seeded days per month",
      JSON.stringify([...months].filter(([, n]) => n > 0)),
    );

    // The 30-day range: 31 points ending today, none before its start.
    await page.locator(`${stats} .ant-segmented-item`, { hasText: "按天" }).click();
    await page.locator(`${stats} .ant-segmented-item`, { hasText: "近 30 天" }).click();
    await until(async () => (await page.$eval(stats, (e) => `${e.dataset.range}${e.dataset.granularity}`)) === "30day", "the 30-day range");
    const recent = await until(async () => {
      const rows = await bucketCounts();
      return rows.length === 31 ? rows : null;
    }, "31 points", 10000, { soft: true });
    verify(recent && recent[30][0] === localDay(Date.now()) && recent[0][0] === localDay(noonAfter(Date.now(), -30)), "the 30-day range shows 31 points ending today", JSON.stringify(recent && [recent[0], recent[30]]));
    await page.locator(`${stats} .ant-segmented-item`, { hasText: "全部" }).click();
    await until(async () => (await bucketCounts()).length === byDay.size, "the full range again");

    // The calendar: the seeded days carry their totals and a level; a day between has none.
    const yearOf = new Date(monday).getFullYear();
    if ((await page.$eval(`${stats} .stats-calendar`, (e) => Number(e.dataset.year))) !== yearOf) {
      await page.click(`${stats} .stats-calendar-head .ant-select`);
      await page.click(`.ant-select-item-option[title='${yearOf}']`);
    }
    const cells = await page.$$eval(`${stats} .stats-calendar-cell[data-day]`, (all) => Object.fromEntries(all.map((c) => [c.dataset.day, [Number(c.dataset.total), Number(c.dataset.level)]])));
    const marked = expectDays.every(([key, n]) => cells[key]?.[0] === n && cells[key]?.[1] >= 1);
    const between = cells[localDay(noonAfter(monday, 1))];
    verify(marked && between?.[0] === 0 && between?.[1] === 0, "the yearly calendar marks the seeded days and leaves the others empty", JSON.stringify(expectDays.map(([k]) => [k, cells[k]])));
    verify((await rawKeysIn(drawerSelector("stats"))).length === 0, "the statistics drawer shows no raw message keys in Chinese", JSON.stringify(await rawKeysIn(drawerSelector("stats"))));
    await closeDrawers();
  }

  // ---- archive ----
  const archiveView = `${drawerSelector("archive")} .archive-view`;
  const monthButton = (key) => `${archiveView} .archive-month-list button[data-archive-month='${key}']`;
  const rowIds = () => page.$$eval(`${archiveView} .archive-row`, (rows) => rows.map((r) => r.dataset.recordId));
  const busyKey = monthKey(busyMonth);
  let stillArchived = null;
  async function openArchiveMonth(key) {
    await openDrawer("archive", 4);
    await page.click(`${archiveView} .ant-segmented-item:first-child`);
    await page.waitForSelector(monthButton(key), { timeout: 60000 });
    await page.click(monthButton(key));
    await until(async () => (await page.$eval(archiveView, (e) => e.dataset.month)) === key, "the chosen month");
    await until(async () => (await rowIds()).length > 0 && !(await page.$(`${archiveView} .archive-toolbar .ant-spin`)), "the month's rows");
  }
  {
    await openArchiveMonth(busyKey);
    const counts = await page.$$eval(`${archiveView} .archive-month-list button[data-count]`, (b) => b.map((x) => [x.dataset.archiveMonth, Number(x.dataset.count)]));
    verify(JSON.stringify(counts) === JSON.stringify([[busyKey, 53], [quietKey, 2]]), "the archive lists its months newest first with their counts", JSON.stringify(counts));
    const firstPage = await rowIds();
    await page.click(`${archiveView} .archive-load-more`);
    await until(async () => (await rowIds()).length > firstPage.length, "the second page");
    const all = await rowIds();
    const seededBusy = new Set(archived.ocr.slice(0, 53));
    verify(
      firstPage.length === 50 && all.length === 53 && new Set(all).size === 53 && all.every((id) => seededBusy.has(id)) && !(await page.$(`${archiveView} .archive-load-more`)),
      "a month pages by 50 without repeats and ends with its last record",
      `${firstPage.length} then ${all.length}, ${new Set(all).size} distinct`,
    );

    const restored = all[0];
    await page.click(`${archiveView} .archive-row[data-record-id='${restored}'] .archive-restore`);
    await until(async () => !(await rowIds()).includes(restored), "the restored row to leave", 10000);
    await until(async () => (await page.$eval(monthButton(busyKey), (b) => Number(b.dataset.count))) === 52, "the month count after the restore", 10000);
    verify((await recordOf("ocr", restored))?.archiveMonth == null, "a record restored from the archive leaves it at once and is active again");

    const deleted = all[1];
    await page.click(`${archiveView} .archive-row[data-record-id='${deleted}'] .archive-delete`);
    await page.click(".ant-popconfirm:not(.ant-popover-hidden) .ant-btn-primary");
    await until(async () => !(await rowIds()).includes(deleted), "the deleted row to leave", 10000);
    await until(async () => (await page.$eval(monthButton(busyKey), (b) => Number(b.dataset.count))) === 51, "the month count after the delete", 10000);
    verify((await recordOf("ocr", deleted)) === null, "a record deleted from the archive leaves it at once and the store");
    verify((await rawKeysIn(drawerSelector("archive"))).length === 0, "the archive drawer shows no raw message keys in Chinese", JSON.stringify(await rawKeysIn(drawerSelector("archive"))));

    await loadPage();
    await openArchiveMonth(busyKey);
    await until(async () => (await rowIds()).length === 50, "the first page after the reload");
    await page.click(`${archiveView} .archive-load-more`);
    await until(async () => (await rowIds()).length === 51, "the rest after the reload");
    const again = await rowIds();
    const count = await page.$eval(monthButton(busyKey), (b) => Number(b.dataset.count));
    verify(!again.includes(restored) && !again.includes(deleted) && count === 51, "restore and delete still show after a reload", `${count} ${again.length}`);
    stillArchived = again[5];

    // The row toolbar pins in the archive scope: the pinned row comes first and the store agrees.
    const pinnedId = again[20];
    await page.click(`${archiveView} .archive-row[data-record-id='${pinnedId}'] .archive-pin`);
    await until(async () => (await rowIds())[0] === pinnedId, "the pinned row to lead the month", 10000);
    const pins = await bridge.invoke("query_record_pins", { kind: "ocr", scope: "archive" });
    const mark = await page.$eval(`${archiveView} .archive-row[data-record-id='${pinnedId}']`, (r) => r.dataset.pinned);
    verify(mark === "true" && pins.some((p) => p.id === pinnedId), "a row pinned from its toolbar leads the archive list and is pinned in the archive scope", JSON.stringify(pins));

    // Copy puts the recognised text on the clipboard and says so.
    const copied = again[21];
    const copiedText = (await recordOf("ocr", copied))?.result ?? "";
    await page.click(`${archiveView} .archive-row[data-record-id='${copied}'] .archive-copy`);
    await page.waitForSelector(`.ant-message-notice:has-text("已复制 1 项内容")`, { timeout: 60000 });
    const clipboard = await bridge.invoke("read_clipboard_text", {});
    verify(copiedText !== "" && clipboard === copiedText, "copying an archived image copies its recognised text", JSON.stringify(clipboard));

    // Hovering a row shows it in the detail pane; leaving clears the pane.
    await page.hover(`${archiveView} .archive-row[data-record-id='${copied}'] .archive-row-text`);
    await page.waitForSelector(`${drawerSelector("archive")} .archive-detail[data-record-id='${copied}']`, { timeout: 60000 });
    const detail = await page.$eval(`${drawerSelector("archive")} .archive-detail-text`, (e) => e.textContent);
    await page.mouse.move(2, 2);
    await page.waitForSelector(`${drawerSelector("archive")} .archive-detail-empty`, { timeout: 60000 });
    verify(detail === copiedText, "the hovered record's text fills the detail pane until the pointer leaves", detail);

    // Coming back to a month takes its cached first page; a change announced by another view asks the store again.
    await page.click(monthButton(quietKey));
    await until(async () => (await rowIds()).length === 2, "the quiet month's rows", 10000);
    const queriesBefore = sent.filter((cmd) => cmd === "query_ocr_archive").length;
    await page.click(monthButton(busyKey));
    await until(async () => (await rowIds())[0] === pinnedId && (await rowIds()).length === 50, "the busy month again", 10000);
    verify(sent.filter((cmd) => cmd === "query_ocr_archive").length === queriesBefore, "returning to a month takes its cached first page");
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:lan-sync-history-changed")));
    await until(async () => sent.filter((cmd) => cmd === "query_ocr_archive").length > queriesBefore, "a fresh query after the change", 10000, { soft: true });
    verify(sent.filter((cmd) => cmd === "query_ocr_archive").length > queriesBefore, "a change announced by another view is not answered from the cache");

    // A selection over two months is deleted with one mutation per month.
    await page.click(monthButton(""));
    await until(async () => (await page.$eval(archiveView, (e) => e.dataset.month)) === "" && (await rowIds()).length === 50, "all months");
    await page.click(`${archiveView} .archive-load-more`);
    await until(async () => (await rowIds()).length === 53, "every archived record");
    const pair = [archived.ocr[53], (await rowIds()).find((id) => archived.ocr.slice(0, 53).includes(id))];
    for (const id of pair) await page.click(`${archiveView} .archive-row[data-record-id='${id}'] .archive-select`);
    const mutationsBefore = sent.filter((cmd) => cmd === "mutate_history_archive").length;
    await page.click(`${archiveView} .archive-delete-selected`);
    await page.click(".ant-popconfirm:not(.ant-popover-hidden) .ant-btn-primary");
    await until(async () => !(await rowIds()).some((id) => pair.includes(id)), "the selected rows to leave", 10000);
    const counts2 = await page.$$eval(`${archiveView} .archive-month-list button[data-count]`, (b) => b.map((x) => Number(x.dataset.count)));
    const mutations = sent.filter((cmd) => cmd === "mutate_history_archive").length - mutationsBefore;
    verify(mutations === 2 && JSON.stringify(counts2) === "[50,1]", "a selection spanning two months is deleted with one mutation per month", `${mutations} ${JSON.stringify(counts2)}`);
    await closeDrawers();
  }

  // ---- favorites ----
  {
    // An archived record made a favorite: marked as archived and offered back to the history.
    await bridge.invoke("set_history_favorite", { recordId: stillArchived, favorite: true, aiReview: { changeIds: [] } });
    await openDrawer("favorites", 3);
    const view = `${drawerSelector("favorites")} .favorites-view`;
    await page.waitForSelector(`${view} .favorite-row[data-record-id='${plainImage}']`, { timeout: 60000 });
    const imageRows = () => page.$$eval(`${view} .favorite-row`, (rows) => rows.map((r) => [r.dataset.recordId, r.dataset.pinned]));
    const rows = await imageRows();
    verify(rows[0]?.[0] === pinnedImage && rows[0]?.[1] === "true" && rows.some(([id]) => id === plainImage), "favorite images list the pinned favorite first", JSON.stringify(rows));

    await armUndo("已取消收藏");
    await page.click(`${view} .favorite-row[data-record-id='${plainImage}'] .favorite-remove`);
    await until(() => page.evaluate(() => window.__undoTaken), "the undo toast", 10000);
    await until(async () => ((await recordOf("ocr", plainImage))?.favoritedAt ?? null) !== null, "the favorite restored by the undo", 10000);
    await until(async () => (await imageRows()).some(([id]) => id === plainImage), "the favorite back in the list", 10000);
    verify(true, "an unfavorited image comes back with undo");

    // Pinning a second favorite, moving it with Alt+Left, and unpinning with undo keeping its place.
    const strip = () => page.$$eval(`${view} .favorite-pinned .favorite-row`, (rows) => rows.map((r) => r.dataset.recordId));
    const storedStrip = async () => (await bridge.invoke("query_pinned_favorite_history")).map((r) => r.id);
    await page.click(`${view} .favorite-list .favorite-row[data-record-id='${plainImage}'] .favorite-pin-toggle`);
    await until(async () => (await strip()).length === 2, "two pinned favorites", 10000);
    const pinnedBefore = await strip();
    const last = pinnedBefore[1];
    await page.focus(`${view} .favorite-pinned .favorite-row[data-record-id='${last}']`);
    await page.keyboard.press("Alt+ArrowLeft");
    await until(async () => (await storedStrip())[0] === last, "the stored pin order", 10000, { soft: true });
    const moved = await strip();
    verify(moved[0] === last && (await storedStrip()).join() === moved.join(), "Alt+Left moves a pinned favorite, shown and stored", `${pinnedBefore} -> ${moved}`);
    await armUndo("取消置顶");
    await page.click(`${view} .favorite-pinned .favorite-row[data-record-id='${last}'] .favorite-pin-toggle`);
    await until(() => page.evaluate(() => window.__undoTaken), "the unpin undo", 10000);
    await until(async () => (await strip()).join() === moved.join(), "the strip restored", 10000, { soft: true });
    verify((await storedStrip()).join() === moved.join(), "an unpin undone from its toast restores the favorite's place in the strip", `${await storedStrip()}`);

    // Dragging the second pinned favorite onto the first swaps them, shown and stored.
    await page.dragAndDrop(`${view} .favorite-pinned .favorite-row[data-record-id='${moved[1]}']`, `${view} .favorite-pinned .favorite-row[data-record-id='${moved[0]}']`);
    await until(async () => (await storedStrip())[0] === moved[1], "the dragged pin order", 10000, { soft: true });
    verify((await strip()).join() === [moved[1], moved[0]].join() && (await storedStrip()).join() === [moved[1], moved[0]].join(), "dragging a pinned favorite reorders the strip, shown and stored", `${await strip()}`);

    // The record menu lists its items in order; the move back only for an archived favorite.
    const menuLabels = async (id) => {
      const button = `${view} .favorite-row[data-record-id='${id}'] .favorite-menu`;
      await page.click(button);
      const menu = page.locator(".ant-dropdown:not(.ant-dropdown-hidden) .favorite-menu-items");
      await menu.waitFor({ timeout: 60000 });
      const labels = await menu.locator(".ant-dropdown-menu-item").allInnerTexts();
      // Escape would close the drawer too; the button closes its menu.
      await page.click(button);
      await menu.waitFor({ state: "hidden", timeout: 60000 });
      return labels.map((l) => l.trim());
    };
    const expectedMenu = async (id, archived) => {
      const record = await recordOf("ocr", id);
      return [
        "传输到设备…",
        (await storedStrip()).includes(id) ? "取消置顶" : "置顶收藏",
        "取消收藏",
        ...(String(record?.result ?? "").trim() ? ["复制识别文本"] : []),
        ...(record?.imagePath ? ["复制原图", "复制图片路径", "在文件夹中显示"] : []),
        ...(archived ? ["移回图片处理历史"] : []),
        "删除",
      ];
    };
    const archivedMenu = await menuLabels(stillArchived);
    const plainMenu = await menuLabels(plainImage);
    verify(
      archivedMenu.join("|") === (await expectedMenu(stillArchived, true)).join("|") && plainMenu.join("|") === (await expectedMenu(plainImage, false)).join("|"),
      "the favorite's record menu lists its items in order, the move back only when archived",
      `${archivedMenu} / ${plainMenu}`,
    );

    const archivedRow = `${view} .favorite-row[data-record-id='${stillArchived}']`;
    const marks = await page.$$eval(`${view} .favorite-row`, (rows) => rows.map((r) => [r.dataset.recordId, !!r.querySelector(".favorite-archived"), !!r.querySelector(".favorite-move-back")]));
    verify(
      marks.every(([id, mark, back]) => mark === (id === stillArchived) && back === (id === stillArchived)) && marks.some(([id]) => id === stillArchived),
      "an archived favorite is marked and offers the move back; the others do not",
      JSON.stringify(marks),
    );
    await page.click(`${archivedRow} .favorite-move-back`);
    await until(async () => !(await page.$(`${archivedRow} .favorite-archived`)), "the archived mark to go", 10000, { soft: true });
    const movedBack = await recordOf("ocr", stillArchived);
    verify(movedBack?.archiveMonth == null && movedBack?.favoritedAt != null && (await page.$(archivedRow)) !== null, "moving an archived favorite back keeps it a favorite in the active history");

    await page.locator(`${view} .favorites-head .ant-segmented-item`, { hasText: "粘贴内容" }).click();
    const pasteRows = `${view} [data-history-kind=paste] [data-record-id]`;
    await until(async () => (await page.$$(pasteRows)).length >= 2, "the favorite pasted texts", 30000);
    const pasteIds = await page.$$eval(pasteRows, (r) => [...new Set(r.map((x) => x.dataset.recordId))]);
    verify(pasteIds[0] === pinnedPaste && favorites.paste.every((id) => pasteIds.includes(id)), "favorite pasted texts list the pinned favorite first", JSON.stringify(pasteIds));

    await page.locator(`${view} .favorites-head .ant-segmented-item`, { hasText: "文件引用" }).click();
    const pathRows = `${view} [data-history-kind=path_ref] [data-record-id]`;
    await until(async () => (await page.$$(pathRows)).length >= 2, "the favorite file references", 30000, { soft: true });
    const pathIds = await page.$$eval(pathRows, (r) => [...new Set(r.map((x) => x.dataset.recordId))]);
    verify(favorites.path_ref.every((id) => pathIds.includes(id)), "favorite file references are listed", `${JSON.stringify(pathIds)} ${await page.$eval(view, (e) => e.innerText.slice(0, 400))}`);
    verify((await rawKeysIn(drawerSelector("favorites"))).length === 0, "the favorites drawer shows no raw message keys in Chinese", JSON.stringify(await rawKeysIn(drawerSelector("favorites"))));
    await closeDrawers();
  }

  // ---- tag manager ----
  {
    await openDrawer("tags", 5);
    const manager = `${drawerSelector("tags")} .tag-manager`;
    await page.waitForSelector(`${manager} .tag-manager-new-name`, { timeout: 60000 });
    const row = (name) => page.locator(`${manager} .tag-manager-row[data-tag-name='${name}']`);
    const stamp = Date.now() % 100000;
    const created = `抽屉 标签 ${stamp}`;
    await page.fill(`${manager} .tag-manager-new-name`, `  抽屉   标签 ${stamp} `);
    await page.click(`${manager} .tag-manager-create-button`);
    await row(created).waitFor({ timeout: 60000 });
    const stored = (await bridge.invoke("list_tags")).filter((t) => t.name === created);
    verify(stored.length === 1, "a tag created in the manager shows at once and is stored once, trimmed");

    await page.fill(`${manager} .tag-manager-new-name`, created.toUpperCase().replace(" ", "  "));
    await page.click(`${manager} .tag-manager-create-button`);
    await until(async () => (await page.locator(`${manager} .tag-manager-error`, { hasText: "已存在同名标签" }).count()) > 0, "the duplicate refusal", 5000, { soft: true });
    verify((await bridge.invoke("list_tags")).filter((t) => t.name.toLowerCase() === created.toLowerCase()).length === 1, "a name equal apart from case and spacing is refused");
    await page.fill(`${manager} .tag-manager-new-name`, "");

    const renamed = `改名 ${stamp}`;
    await row(created).locator(".tag-manager-rename-button").click();
    await page.fill(`${manager} .tag-manager-rename-input`, renamed);
    await page.click(`${manager} .tag-manager-rename-save`);
    await row(renamed).waitFor({ timeout: 60000 });
    verify((await bridge.invoke("list_tags")).some((t) => t.id === stored[0].id && t.name === renamed), "a renamed tag shows its new name at once and keeps its id");

    // Hiding a tag stores it among the hidden ones; the order tab moves it with Alt+Down and saves.
    await row(renamed).locator(".tag-manager-visibility").click();
    const hiddenNow = await until(async () => ((await bridge.invoke("load_settings")).hidden_tag_ids ?? []).includes(stored[0].id), "the hidden tag stored", 10000, { soft: true });
    await page.locator(`${manager} .ant-segmented-item`, { hasText: "已隐藏" }).click();
    const onlyHidden = await page.$$eval(`${manager} .tag-manager-row`, (rows) => rows.map((r) => r.dataset.tagId));
    verify(hiddenNow && onlyHidden.length === 1 && onlyHidden[0] === stored[0].id, "a tag hidden in the manager is stored as hidden and listed under hidden", JSON.stringify(onlyHidden));
    await row(renamed).locator(".tag-manager-visibility").click();
    await until(async () => !((await bridge.invoke("load_settings")).hidden_tag_ids ?? []).includes(stored[0].id), "the tag shown again", 10000);
    await page.locator(`${manager} .ant-segmented-item`, { hasText: "全部" }).click();

    await page.locator(`${drawerSelector("tags")} .ant-tabs-tab`, { hasText: "显示顺序" }).click();
    const orderItems = () => page.$$eval(`${drawerSelector("tags")} .tag-order-item`, (items) => items.map((i) => i.dataset.orderId));
    await until(async () => (await orderItems()).length > 1, "the order list");
    const before = await orderItems();
    await page.focus(`${drawerSelector("tags")} .tag-order-item[data-order-id='${before[0]}']`);
    await page.keyboard.press("Alt+ArrowDown");
    await until(async () => (await orderItems())[1] === before[0], "the moved tag");
    const announced = await page.$eval(`${drawerSelector("tags")} .tag-order-live`, (e) => e.textContent);
    await page.click(`${drawerSelector("tags")} .tag-order-save`);
    const savedOrder = await until(async () => {
      const order = (await bridge.invoke("load_settings")).tag_display_order ?? [];
      return order[0] === before[1] && order[1] === before[0] ? order : null;
    }, "the stored order", 10000, { soft: true });
    verify(!!savedOrder && announced.startsWith("第 2 位："), "Alt+Down moves a tag in the display order, announced and stored", `${announced} ${JSON.stringify(savedOrder)}`);
    await page.locator(`${drawerSelector("tags")} .ant-tabs-tab`, { hasText: "管理标签" }).click();

    const doomed = `待删 ${stamp}`;
    await page.fill(`${manager} .tag-manager-new-name`, doomed);
    await page.click(`${manager} .tag-manager-create-button`);
    await row(doomed).waitFor({ timeout: 60000 });
    await row(doomed).locator(".tag-manager-delete-button").click();
    await page.click(".ant-popconfirm:not(.ant-popover-hidden) .ant-btn-primary");
    await until(async () => (await row(doomed).count()) === 0, "the deleted tag to leave", 10000);
    verify(!(await bridge.invoke("list_tags")).some((t) => t.name === doomed), "a deleted tag leaves the list and the store");

    await page.locator(`${manager} .ant-segmented-item`, { hasText: "系统标签" }).click();
    const archiveTag = page.locator(`${manager} .tag-manager-row[data-tag-id='system:archive']`);
    await archiveTag.waitFor({ timeout: 60000 });
    await archiveTag.locator(".tag-manager-delete-button").click();
    await page.click(".ant-popconfirm:not(.ant-popover-hidden) .ant-btn-primary");
    const refusal = await until(
      () => page.evaluate(() => [...document.querySelectorAll(".ant-message-notice")].map((n) => n.textContent).find((text) => text.includes("删除标签失败"))),
      "the refusal message",
      10000,
      { soft: true },
    );
    verify(
      typeof refusal === "string" && refusal.includes("Archive is a read-only system tag") && (await bridge.invoke("list_tags")).some((t) => t.id === "system:archive"),
      "deleting a system tag is refused with its text",
      String(refusal),
    );
    verify((await rawKeysIn(drawerSelector("tags"))).length === 0, "the tag manager shows no raw message keys in Chinese", JSON.stringify(await rawKeysIn(drawerSelector("tags"))));
    await page.locator(`${manager} .ant-segmented-item`, { hasText: "自定义标签" }).click();

    // The record's tag popover offers the new tag without a reload.
    const fresh = `新建即用 ${stamp}`;
    await page.fill(`${manager} .tag-manager-new-name`, fresh);
    await page.click(`${manager} .tag-manager-create-button`);
    await row(fresh).waitFor({ timeout: 60000 });
    await closeDrawers();
    if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
    const card = page.locator(`.content-card[data-kind='paste'][data-record-id='${favorites.paste[1]}']`).first();
    await card.waitFor({ timeout: 60000 });
    await card.locator("[data-action='tags']").click();
    const search = page.locator(".tag-editor .tag-picker input:not([type='checkbox'])").first();
    await search.waitFor({ timeout: 60000 });
    await search.fill(fresh);
    const offered = await until(async () => (await page.locator(".tag-editor .tag-picker-option", { hasText: fresh }).count()) > 0, "the new tag in the picker", 10000, { soft: true });
    verify(offered, "a record's tag popover offers the tag created in the manager at once");
    await page.keyboard.press("Escape");
  }

  // ---- English ----
  {
    await saveSettingsPatch(bridge.invoke, { language: "en_US" });
    await loadPage();
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === "en-US", "the English page", 15000);
    const found = {};
    for (const [key, digit, ready] of [
      ["stats", 2, ".stats-calendar"],
      ["favorites", 3, ".favorite-row"],
      ["archive", 4, ".archive-row"],
      ["tags", 5, ".tag-manager-row"],
    ]) {
      await openDrawer(key, digit);
      await page.waitForSelector(`${drawerSelector(key)} ${ready}`, { timeout: 60000 });
      const raw = await rawKeysIn(drawerSelector(key));
      if (raw.length > 0) found[key] = raw;
      await closeDrawers();
    }
    verify(Object.keys(found).length === 0, "the four drawers show no raw message keys in English", JSON.stringify(found));
  }
} catch (error) {
  verify(false, "the drawer checks ran to the end", String(error?.stack ?? error));
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

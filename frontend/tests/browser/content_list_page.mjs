// The combined content list in headless Chromium through the loopback test bridge, on a store
// seeded through the real commands: cards with thumbnails, paging without repeats, search that
// narrows while the user types, keyboard navigation, favorites with undo, deletion from a card
// and from the bulk toolbar, and changes that survive a reload. Prints one line per check.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { bridgeFromUrl, failureCount, launchChromium, saveSettingsPatch, SEED_WORDS, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
const count = Number(process.argv[3] ?? 300);
if (!url) {
  console.error("usage: content_list_page.mjs URL [COUNT]");
  process.exit(2);
}


const bridge = bridgeFromUrl(url);
const started = Date.now();
const stamp = (what) => console.error(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${what}`);
// The default keeps 50 image records active; this store keeps them all.
await saveSettingsPatch(bridge.invoke, { enable_max_history_count: false });
// The application's own window hears every record the seeding adds. It shows its file-reference
// list meanwhile and notes when that list's events arrive and when it reads its first page.
const appWindow = (script) => bridge.inWindow(script);
await appWindow(`
  const watch = (window.__burstWatch = { events: [], reloads: [] });
  const ipc = window.__TESSMARK_IPC__;
  const receive = ipc.receive;
  ipc.receive = (m) => {
    const path = m?.event === "workspace-content-added" ? m.payload?.workspace === "path" : m?.event === "clipboard-collection-promoted" && m.payload?.kind === "path_ref";
    if (path) watch.events.push(performance.now());
    return receive(m);
  };
  const handler = window.webkit.messageHandlers.tessmark;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const call = JSON.parse(text);
    if (call.cmd === "query_active_path_references" && !call.args?.cursor) watch.reloads.push(performance.now());
    return post(text);
  };
  document.querySelector("[data-workspace-option='path']").click();
  return true;`);
await until(() => appWindow("return document.querySelector(\"[data-history-kind='path_ref']\") !== null"), "the application window's file-reference list");
const seeded = await seedStore(bridge, { count, label: "list", parallel: 4 });
console.log(`seeded ${seeded.ocr.length} images, ${seeded.paste.length} pasted texts, ${seeded.path_ref.length} file references`);
{
  const shownPaths = () => appWindow("return [...document.querySelectorAll(\"[data-history-kind='path_ref'] [data-record-id]\")].map((row) => row.dataset.recordId)");
  const showsAll = async (ids) => {
    const shown = new Set(await shownPaths());
    return ids.every((id) => shown.has(id));
  };
  const watched = async () => JSON.parse(await appWindow("return JSON.stringify(window.__burstWatch)"));
  // Each import sends two events (the addition and the promotion of the file).
  const burst = await until(async () => {
    const watch = await watched();
    return watch.events.length >= 2 * seeded.path_ref.length && (await showsAll(seeded.path_ref)) && watch;
  }, "every seeded file reference in the application window", 120000, { soft: true });
  const { events, reloads } = burst || { events: [], reloads: [] };
  const span = events.length > 1 ? events[events.length - 1] - events[0] : 0;
  // Each of the list's two sources reloads at most once per 100 ms while a burst lasts; one
  // reload per event read the list 200 times here.
  const bound = 2 * (2 + Math.ceil(span / 100));
  verify(
    burst !== false && reloads.length <= bound && reloads.length < events.length / 2,
    "the application window shows every file reference of the burst, reloading its list a few times, not once per record",
    `${reloads.length} reloads for ${events.length} events in ${Math.round(span)} ms (at most ${bound})`,
  );
  console.error(`application window: ${reloads.length} reloads for ${events.length} events in ${Math.round(span)} ms`);
  // A lone record after the burst shows on top; it is removed again so the list holds the seeded ones.
  const file = join(seeded.folder, "list-lone-file.txt");
  writeFileSync(file, "list lone file\n");
  const lone = (await bridge.invoke("import_path_reference_files", { paths: [file] }))?.record_ids?.[0];
  const onTop = await until(async () => (await shownPaths())[0] === lone, "the lone file reference on top", 60000, { soft: true });
  verify(typeof lone === "string" && onTop, "a lone file reference after the burst shows on top of the application window's list");
  await bridge.invoke("delete_path_reference", { id: lone, deleteBackup: false });
  await until(async () => ((await bridge.invoke("get_content_records", { references: [{ kind: "path_ref", id: lone }], summary: true }))?.length ?? 0) === 0, "the lone file reference deleted");
}

const browser = await launchChromium();

const calls = [];
const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
page.on("console", (m) => m.type() === "error" && console.error(`page: ${m.text()}`));
page.on("pageerror", (e) => console.error(`page error: ${e}`));
// The list is the combined browse mode's content workspace, stored through the real command.
// The calls are watched, not intercepted: routing every call through Node cost CPU for nothing.
await bridge.invoke("save_content_preferences", { workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode: "combined" });
page.on("request", (request) => {
  if (!request.url().endsWith("/__ipc/invoke")) return;
  try {
    const body = JSON.parse(request.postData() ?? "{}");
    calls.push({ at: Date.now(), cmd: body.cmd, args: body.args });
  } catch {}
});
const queries = () => calls.filter((c) => c.cmd === "query_content_records").map((c) => ({ at: c.at, search: c.args.query.search }));

/** Opens the page and shows the combined list (browse mode "combined", its content workspace). */
async function openList() {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await page.waitForSelector(".content-rows .content-card", { timeout: 60000 });
}

const rowKeys = () => page.$$eval(".content-rows > [data-row-key]", (rows) => rows.map((r) => r.dataset.rowKey));
const numbers = () => page.$$eval(".content-rows > [data-row-key] .content-card-number", (rows) => rows.map((r) => Number(r.textContent.slice(1))));
const cardLabels = () => page.$$eval(".content-rows > [data-row-key] .content-card-label", (rows) => rows.map((r) => r.textContent));
const recordOf = async (kind, id) => (await bridge.invoke("get_content_records", { references: [{ kind, id }], summary: true }))[0] ?? null;

try {
  await openList();

  // Cards: the first page, with thumbnails of the images.
  {
    stamp('Cards');
    const first = await rowKeys();
    verify(first.length === 50, "first page shows 50 cards", String(first.length));
    await until(
      () => page.$$eval(".content-rows .content-card-thumb img", (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0).length >= 10),
      "image thumbnails",
    );
    const kinds = await page.$$eval(".content-rows > [data-row-key]", (rows) => [...new Set(rows.map((r) => r.dataset.kind))].sort());
    verify(JSON.stringify(kinds) === JSON.stringify(["ocr", "paste", "path_ref"]), "cards of all three kinds with image thumbnails", kinds.join(","));
  }

  // Paging: scrolling to the end loads every page once; no record shows twice.
  {
    stamp('Paging');
    for (let i = 0; i < 40 && (await page.$(".content-load-more")); i++) {
      const before = (await rowKeys()).length;
      await page.$eval(".content-browser-scroll", (el) => el.scrollTo({ top: el.scrollHeight }));
      await until(async () => (await rowKeys()).length > before || !(await page.$(".content-load-more")), `the next page after ${before} rows`, 10000);
    }
    const keys = await rowKeys();
    verify(keys.length === count && new Set(keys).size === count, "scrolling through pages shows every record once", `${keys.length} rows, ${new Set(keys).size} distinct`);
    const shown = await numbers();
    verify(shown.every((n, i) => n === count - i), "rows numbered from the total down to 1", shown.slice(0, 3).join(","));
    const pages = queries().filter((q) => q.search === "").length;
    verify(pages >= Math.ceil(count / 50), "pages asked by cursor", String(pages));
  }

  // Search: typing stays immediate; only the settled text is asked for; the list narrows.
  {
    stamp('Search');
    const word = SEED_WORDS[2];
    const expected = seeded.records.filter((r) => r.word === word).length;
    const box = page.locator(".content-browser-search input");
    await box.click();
    await box.pressSequentially(word, { delay: 40 });
    verify((await box.inputValue()) === word, "typing is never blocked by loading");
    await until(async () => {
      const labels = await cardLabels();
      return labels.length === expected && labels.every((l) => l.includes(word));
    }, "the narrowed list");
    const hits = () => page.$$eval(".content-rows .search-hit", (marks) => marks.map((m) => m.textContent.toLowerCase()));
    await until(async () => {
      const marked = await hits();
      return marked.length >= expected && marked.every((h) => h === word);
    }, "the marked search hits");
    verify(true, "search hits are marked on the cards");
    // Escape clears at once.
    await box.press("Escape");
    await until(async () => (await rowKeys()).length >= 50 && (await box.inputValue()) === "", "the cleared search");
    verify(true, "Escape clears the search");
  }

  // Keyboard: arrows, Home and End move the focus through the rows.
  {
    stamp('Keyboard');
    await page.$eval(".content-rows > [data-row-key]", (el) => el.focus());
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const second = await page.evaluate(() => [...document.querySelectorAll(".content-rows > [data-row-key]")].indexOf(document.activeElement));
    // End scrolls to the bottom, where the list may load its next page right after the focus moved.
    const rowsBefore = (await rowKeys()).length;
    await page.keyboard.press("End");
    const last = await page.evaluate(() => [...document.querySelectorAll(".content-rows > [data-row-key]")].indexOf(document.activeElement));
    const rows = (await rowKeys()).length;
    await page.keyboard.press("Home");
    const home = await page.evaluate(() => [...document.querySelectorAll(".content-rows > [data-row-key]")].indexOf(document.activeElement));
    const endOk = last === rows - 1 || (last === rowsBefore - 1 && rows > rowsBefore);
    verify(second === 2 && endOk && home === 0, "arrow keys, End and Home move the focus", `${second} ${last}/${rowsBefore}→${rows} ${home}`);
  }

  // Favorite from a card, then a delete from a card through the confirmation: after one reload the
  // favorite shows and the deleted record stays gone.
  const card = (kind, id) => page.locator(`.content-rows > [data-kind='${kind}'][data-record-id='${id}']`);
  {
    const favorite = seeded.paste[seeded.paste.length - 1];
    await card("paste", favorite).locator("[data-action='favorite']").click();
    await until(async () => (await recordOf("paste", favorite))?.record?.favoritedAt > 0, "the favorite");
    stamp('Delete from a card through the confirmation; gone after a reload.');
    const target = seeded.ocr[seeded.ocr.length - 1];
    await card("ocr", target).locator("[data-action='more']").click();
    await page.click(".ant-dropdown:not(.ant-dropdown-hidden) [data-menu-id$='delete']");
    await page.waitForSelector(".content-delete-confirm", { timeout: 60000 });
    const title = await page.textContent(".content-delete-title");
    verify(title === "删除 1 条记录？", "the delete confirmation counts the record", title);
    await page.click(".content-delete-ok");
    await until(async () => (await card("ocr", target).count()) === 0, "the deleted card");
    await page.reload();
    await openList();
    const label = await card("paste", favorite).locator("[data-action='favorite']").getAttribute("aria-label");
    verify(label === "取消收藏", "a favorite set from a card shows and survives a reload", label);
    verify((await card("ocr", target).count()) === 0 && (await recordOf("ocr", target)) === null, "a record deleted from its card stays deleted after a reload");
  }

  let bulkDeleted = null;
  // Multi-select: click, Shift-click, a 3 px press selects nothing more; bulk delete with the favorite kept.
  {
    stamp('Multi-select');
    await page.click(".content-select-toggle");
    const rows = page.locator(".content-rows > [data-row-key]");
    await rows.nth(0).click();
    await rows.nth(3).click({ modifiers: ["Shift"] });
    const count4 = await page.textContent(".content-selection-count");
    verify(count4 === "已选 4 条", "Shift-click selects the range", count4);
    const count = () => page.textContent(".content-selection-count");
    const box = await rows.nth(5).boundingBox();
    await page.mouse.move(box.x + 150, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 153, box.y + box.height / 2);
    const during = await count();
    await page.mouse.up();
    verify(during === "已选 4 条" && (await count()) === "已选 5 条", "a press that moves 3 px drags nothing and is a click", `${during} / ${await count()}`);
    // The dragged rows stay clear of the list's edges, where a drag scrolls the list.
    await rows.nth(7).evaluate((el) => el.scrollIntoView({ block: "center" }));
    const from = await rows.nth(6).boundingBox();
    const to = await rows.nth(8).boundingBox();
    await page.mouse.move(from.x + 150, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 150, from.y + from.height / 2 + 4, { steps: 2 });
    await page.mouse.move(to.x + 150, to.y + to.height / 2, { steps: 5 });
    const dragged = await count();
    await page.mouse.up();
    verify(dragged === "已选 8 条" && (await count()) === "已选 8 条", "dragging adds the range to the selection; its click is swallowed", `${dragged} / ${await count()}`);
    const selectedKeys = await page.$$eval(".content-rows > .is-selected", (rows) => rows.map((r) => [r.dataset.kind, r.dataset.recordId]));
    const [favKind, favId] = selectedKeys[0];
    await bridge.invoke(favKind === "ocr" ? "set_history_favorite" : favKind === "paste" ? "set_paste_favorite" : "set_path_reference_favorite", {
      recordId: favId,
      favorite: true,
      aiReview: { changeIds: [] },
    });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr", "paste", "path_ref"] } })));
    await until(async () => (await page.$$(".content-rows > .is-selected")).length === 8, "the selection after the refresh");

    // The selection toolbar follows its own preference: favorite sits under "more" until the user shows it.
    const inlineBefore = await page.$$eval(".content-selection-toolbar [data-bulk]", (els) => els.map((el) => el.dataset.bulk));
    await page.click(".content-selection-toolbar [data-bulk='more']");
    const moreItems = await page.$$eval(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item", (els) => els.map((el) => el.textContent));
    await page.locator(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item", { hasText: "编辑工具栏" }).click();
    const dialog = page.locator(".ant-modal:has(.record-toolbar-list)");
    await dialog.waitFor({ timeout: 60000 });
    const hint = await dialog.locator(".record-toolbar-hint").textContent();
    await dialog.locator("li[data-action='favorite'] input[type=checkbox]").check();
    await dialog.getByRole("button", { name: /^保\s*存$/ }).click();
    await until(async () => (await page.$(".content-selection-toolbar [data-bulk='favorite']")) !== null, "the favorite button in the toolbar");
    const stored = (await bridge.invoke("load_settings")).record_toolbar_preferences?.selection;
    verify(
      !inlineBefore.includes("favorite") && inlineBefore.includes("delete") && moreItems.some((text) => text.includes("收藏")) && hint.startsWith("应用于所有列表的多选工具栏") && !stored.hidden.includes("favorite"),
      "the selection toolbar keeps hidden actions under more, and its customising shows them inline and stores the choice",
      JSON.stringify({ inlineBefore, moreItems, hint, stored }),
    );
    await page.waitForTimeout(300);
    await page.click("[data-bulk='delete']");
    await page.waitForSelector(".content-delete-confirm .content-delete-keep", { timeout: 60000 });
    const favorites = (await Promise.all(selectedKeys.map(([kind, id]) => recordOf(kind, id)))).map((r) => r?.record?.favoritedAt > 0);
    const title = await page.textContent(".content-delete-title");
    const kept = favorites.filter(Boolean).length;
    verify(kept >= 1 && title === `删除 ${8 - kept} 条记录？`, "bulk delete keeps the favorites by default", `${title} (${kept} favorites)`);
    await page.click(".content-delete-ok");
    await until(async () => (await page.$$(".content-delete-confirm")).length === 0, "the finished bulk delete", 90000);
    bulkDeleted = { selectedKeys, favorites };
  }

  // With the page's clock under the test's control: the search waits for a 160 ms pause, Enter
  // does not wait, and an unfavorite is undone within the toast's 3 s but not after.
  {
    stamp("Clock");
    await page.clock.install();
    await page.reload();
    await page.clock.runFor(2000);
    await openList();
    // The bulk delete above, after this reload.
    const left = await Promise.all(bulkDeleted.selectedKeys.map(([kind, id]) => recordOf(kind, id)));
    verify(left.every((r, i) => (r !== null) === bulkDeleted.favorites[i]), "bulk delete removed the others and kept the favorites, after a reload");
    await page.clock.pauseAt(Date.now() + 60_000);
    const box = page.locator(".content-browser-search input");
    let before = queries().length;
    await box.pressSequentially("birch");
    await page.clock.runFor(150);
    await page.waitForTimeout(300);
    const early = queries().slice(before).map((q) => q.search);
    await page.clock.runFor(20);
    await until(() => queries().slice(before).some((q) => q.search === "birch"), "the settled search", 5000);
    const sent = queries().slice(before).map((q) => q.search);
    verify(early.length === 0 && sent.every((s) => s === "birch"), "the search is sent 160 ms after the last key, once", `${early.join("|")} / ${sent.join("|")}`);
    before = queries().length;
    await box.fill("");
    await box.pressSequentially("ember");
    await page.waitForTimeout(300);
    const typed = queries().slice(before).map((q) => q.search);
    await box.press("Enter");
    await until(() => queries().slice(before).some((q) => q.search === "ember"), "the submitted search", 5000);
    verify(typed.length === 0, "Enter sends the search without waiting for the pause", typed.join("|"));
    await box.press("Escape");
    await until(async () => (await rowKeys()).length >= 20, "the cleared search");

    const live = [];
    for (const id of [...seeded.paste].reverse()) if (live.length < 2 && (await recordOf("paste", id))) live.push(id);
    const [first, second] = live;
    for (const id of [first, second]) {
      await bridge.invoke("set_paste_favorite", { recordId: id, favorite: true, aiReview: { changeIds: [] } });
    }
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:paste-favorite-changed", { detail: null })));
    // Both cards: the first may already have been a favorite before the event.
    const shownFavorite = async (id) => (await card("paste", id).locator("[data-action='favorite']").getAttribute("aria-label")) === "取消收藏";
    await until(async () => (await shownFavorite(first)) && (await shownFavorite(second)), "the favorites shown");
    // Undo 8,100 ms after the toast (the pointer never on it): nothing happens.
    await card("paste", second).locator("[data-action='favorite']").click();
    await until(async () => !((await recordOf("paste", second))?.record?.favoritedAt > 0), "the removed favorite");
    await page.waitForSelector(".content-undo-action", { timeout: 60000 });
    await page.clock.runFor(8100);
    await page.$eval(".content-undo-action", (a) => a.click());
    await page.waitForTimeout(1000);
    verify(!((await recordOf("paste", second))?.record?.favoritedAt > 0), "Undo 8.1 s after the toast does nothing");
    // The expired toast leaves on the page's own (paused) clock before the next one is looked for.
    await until(async () => {
      await page.clock.runFor(500);
      return (await page.locator(".content-undo-action").count()) === 0;
    }, "the expired toast to leave", 10000);
    // Undo within the window restores the favorite.
    await card("paste", first).locator("[data-action='favorite']").click();
    await until(async () => !((await recordOf("paste", first))?.record?.favoritedAt > 0), "the removed favorite");
    await page.waitForSelector(".content-undo-action", { timeout: 60000 });
    await page.clock.runFor(1000);
    await page.focus(".content-undo-action");
    await page.keyboard.press("Enter");
    await until(async () => (await recordOf("paste", first))?.record?.favoritedAt > 0, "the undone removal");
    verify(true, "removing a favorite from a card is undone from the toast (Enter on the link)");
  }
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

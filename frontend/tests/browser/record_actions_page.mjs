// Record actions where users look, on a store seeded through the real commands, in headless
// Chromium through the loopback test bridge at the window's default size: archiving from the
// per-kind lists' menus and selection bar, the "more" button of the pasted-text list, search hits
// in the image list, the delete confirmation of a deletion that offers undo, the private tag once
// in the tag editor, a favourite's filled star read from a screenshot, a note's text under its
// record, pasted texts named by their text in the preview strip, an archived record leaving the
// preview, and the archive drawer's rows and detail heading. Prints one line per check.
//   usage: record_actions_page.mjs URL
import { inflateSync } from "node:zlib";
import { bridgeFromUrl, failureCount, launchChromium, saveSettingsPatch, seedStore, settled, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: record_actions_page.mjs URL");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language: "en_US" });
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
const seeded = await seedStore(bridge, { count: 12, kinds: ["ocr", "paste"], label: "act", words: ["wombat", "quokka", "numbat"] });
const images = seeded.records.filter((r) => r.kind === "ocr");
const pastes = seeded.records.filter((r) => r.kind === "paste");
console.log(`seeded ${images.length} images and ${pastes.length} pasted texts`);

const browser = await launchChromium();
// The main window's default size.
const page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));

const recordOf = async (kind, id) => (await bridge.invoke("get_content_records", { references: [{ kind, id }], summary: true }))[0]?.record ?? null;
const archived = async (kind, id) => typeof (await recordOf(kind, id))?.archiveMonth === "string";
const row = (id) => page.locator(`[data-history-row][data-record-id="${id}"]`);
// A menu on its way out keeps its popup (with a "-leave" motion class and no pointer events) until
// its animation ends, which can take long in a loaded headless browser: it is not an open menu.
const OPEN_MENU = '.record-menu-popup:not(.ant-dropdown-hidden):not([class*="-leave"])';
const openMenu = page.locator(OPEN_MENU);
/** Waits until a record menu is open and has ended its opening motion, so its items are clicked where they are. */
async function menuReady(what) {
  await until(async () => (await openMenu.count()) > 0, what);
  await until(() => settled(page, OPEN_MENU), `${what} to settle`, 5000);
}
/** Waits until no record menu is open and no popup or dialog is still moving in or out, so that
 *  the next menu's items are found once and stand still under the pointer. */
async function noMenuOpen() {
  await until(
    async () =>
      (await openMenu.count()) === 0 &&
      (await page.evaluate(() => !document.querySelector('[class*="-leave-active"], [class*="-enter-active"], [class*="-appear-active"]'))),
    "the earlier menu and dialog to close",
  );
}
/** The "more" button of a row clicked with the mouse, as a user does (the pointer crosses the row first). */
async function clickMore(id) {
  await noMenuOpen();
  // The list may still be laying out after a filter or an archive moved its rows: a click that
  // opened nothing is made again where the button is now.
  const button = row(id).locator(".history-row-menu");
  for (let attempt = 0; attempt < 6; attempt += 1) {
    await button.waitFor({ timeout: 60000 });
    const box = await button.boundingBox();
    await page.mouse.move(box.x - 300, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
    await page.mouse.down();
    await page.mouse.up();
    for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      if ((await openMenu.count()) > 0) return;
    }
  }
}
async function workspace(name) {
  await page.click(`[data-workspace-option="${name}"]`);
  await page.waitForSelector(`[data-history-row]`, { timeout: 60000 });
}
/** Dark pixels in a screenshot of an element (how much of its box is painted). */
async function inkOf(locator) {
  const png = await locator.screenshot();
  const { width, height, data } = decodePng(png);
  let dark = 0;
  for (let i = 0; i < width * height; i += 1) if (data[i * 4] + data[i * 4 + 1] + data[i * 4 + 2] < 3 * 160) dark += 1;
  return dark;
}

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === "en-US", "the English page", 20000);

  // ---- pasted-text list: its "more" button, archiving from the menu, the preview strip ----
  await workspace("paste");
  {
    const [first, second] = pastes;
    await clickMore(first.id);
    const opened = await until(async () => (await openMenu.count()) > 0, "the pasted text's menu", 5000, { soft: true });
    const items = opened ? await openMenu.locator(".ant-dropdown-menu-item").allInnerTexts() : [];
    verify(opened && items.includes("Archive"), "the more button of the pasted-text list opens the record menu, with Archive", items.join(" | "));
    await page.keyboard.press("Escape");

    // A click pins the preview with a strip of neighbours, each named by its text.
    await row(second.id).click();
    await page.waitForSelector(".record-preview-strip", { timeout: 60000 });
    const strip = await page.locator(".record-preview-strip-item").allInnerTexts();
    verify(
      strip.length >= 2 && strip.every((label) => !/\.txt$/.test(label)) && strip.some((label) => first.text.startsWith(label.trim())),
      "the preview strip names pasted texts by their text, not their stored file",
      strip.join(" | "),
    );
    const shown = () => page.evaluate(() => document.querySelector(".record-preview-overlay")?.dataset.previewId ?? null);
    verify((await shown()) === second.id, "the clicked pasted text is in the preview");
    await clickMore(second.id);
    await menuReady("the menu of the previewed text");
    await openMenu.locator(".ant-dropdown-menu-item", { hasText: /^Archive$/ }).click();
    await until(() => archived("paste", second.id), "the pasted text archived in the store", 10000);
    await until(async () => (await row(second.id).count()) === 0, "the archived text to leave the list", 10000, { soft: true });
    const after = await shown();
    const stripAfter = await page.evaluate(() => [...document.querySelectorAll(".record-preview-strip-item")].map((b) => b.textContent));
    verify(after !== second.id && !stripAfter.some((label) => second.text.startsWith(label)), "a record archived from the list leaves the preview and its strip", `${after} ${stripAfter.join(" | ")}`);
    verify((await row(second.id).count()) === 0, "a pasted text archived from its menu leaves the list and is archived in the store");
  }

  // ---- image list: archive the selection, search hits, the delete confirmation ----
  await workspace("image");
  {
    const [a, b] = images;
    await clickMore(a.id);
    await menuReady("the image's menu");
    await openMenu.locator(".ant-dropdown-menu-item", { hasText: "Select" }).click();
    await row(b.id).click();
    const bulk = page.locator('[data-bulk="archive"]');
    await bulk.waitFor({ timeout: 60000 });
    verify((await bulk.innerText()).trim() === "Archive", "the image list's selection bar offers Archive", await bulk.innerText());
    await bulk.click();
    const both = await until(async () => (await archived("ocr", a.id)) && (await archived("ocr", b.id)), "the two images archived", 10000, { soft: true });
    await until(async () => (await row(a.id).count()) === 0 && (await row(b.id).count()) === 0, "the archived images to leave the list", 10000, { soft: true });
    verify(both && (await row(a.id).count()) === 0, "archiving a selection of images from the selection bar archives both and they leave the list");

    const word = images[2].word;
    await page.fill(".history-filters input, .history-search input, input[placeholder]", word);
    const hits = await until(
      async () => {
        const marks = await page.locator("[data-history-row] .history-row-summary mark.search-hit").allInnerTexts();
        return marks.length > 0 && marks.every((m) => m.toLowerCase() === word) ? marks : null;
      },
      "marked hits in the image list",
      10000,
      { soft: true },
    );
    verify(!!hits, "the image list marks the searched word in each matching row", JSON.stringify(hits));
    await page.fill(".history-filters input, .history-search input, input[placeholder]", "");

    const target = images[3];
    await until(async () => (await row(target.id).count()) > 0, "the image row again");
    await clickMore(target.id);
    await menuReady("the image's menu");
    await openMenu.locator(".ant-dropdown-menu-item", { hasText: /^Delete$/ }).click();
    const confirm = page.locator(".content-delete-confirm, [class*='content-delete']").first();
    await confirm.waitFor({ timeout: 60000 });
    const text = await confirm.innerText();
    verify(/Undo/.test(text) && !/cannot be restored/.test(text), "the delete confirmation of a deletion that offers undo says so instead of saying it is final", text.replace(/\s+/g, " "));
    await page.keyboard.press("Escape");
    const cancel = page.locator(".content-delete-confirm button", { hasText: "Cancel" });
    if (await cancel.isVisible()) await cancel.click().catch(() => {});
    await until(async () => !(await confirm.isVisible()), "the delete confirmation to close");
  }

  // ---- the tag editor offers the private tag once ----
  {
    const target = images[3];
    await noMenuOpen();
    await row(target.id).click({ button: "right" });
    await menuReady("the context menu");
    await openMenu.locator(".ant-dropdown-menu-item", { hasText: "Edit tags" }).first().click();
    await page.waitForSelector(".tag-editor .tag-picker-option", { timeout: 60000 });
    const privateRows = page.locator(".tag-editor .tag-picker-option", { hasText: "Private" });
    const count = await privateRows.count();
    await privateRows.first().click();
    const ticked = await page.locator(".tag-editor .tag-picker-option[aria-selected=true]").count();
    verify(count === 1 && ticked === 1, "the tag editor lists the private tag once and ticking it ticks one row", `${count} rows, ${ticked} ticked`);
    await page.keyboard.press("Escape");
  }

  // ---- a note's text under its record ----
  {
    const target = images[4];
    const note = await bridge.invoke("get_record_note", { kind: "ocr", recordId: target.id });
    await bridge.invoke("save_record_note", {
      kind: "ocr",
      recordId: target.id,
      expectedRowVersion: note?.rowVersion ?? 0,
      storageRevision: note?.storageRevision ?? 0,
      content: "Call the supplier about the wombat order",
    });
    await page.reload();
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await workspace("image");
    const line = await until(async () => (await row(target.id).locator(".record-note-line").count()) > 0 && row(target.id).locator(".record-note-line").innerText(), "the note line", 10000, { soft: true });
    verify(typeof line === "string" && line.includes("Call the supplier about the wombat order"), "a record's note text is shown under the record in its list", String(line));
  }

  // ---- the unified list: a favourite's star is filled ----
  await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "combined" });
  await page.reload();
  await page.waitForSelector("[data-record-card] [data-action='favorite']", { timeout: 60000 });
  {
    const target = images[5];
    const star = page.locator(`[data-record-card][data-record-id="${target.id}"] [data-action='favorite']`);
    const before = await inkOf(star);
    await star.click();
    await until(async () => (await recordOf("ocr", target.id))?.favoritedAt != null, "the favourite stored", 10000);
    await until(async () => (await star.getAttribute("aria-label")) !== "Favorite" && (await star.getAttribute("aria-label")) !== "Add to favorites", "the toggled label", 5000, { soft: true });
    await page.mouse.move(5, 5);
    await until(async () => (await page.locator(".ant-tooltip:not(.ant-tooltip-hidden)").count()) === 0, "the tooltip to close", 5000, { soft: true });
    const after = await inkOf(star);
    verify(after > before * 1.6, "a favourite's star in the unified list is drawn filled", `${before} dark pixels before, ${after} after`);
  }

  // ---- the archive drawer at the default size ----
  await page.click('.topbar [data-topbar-shortcut="4"]');
  const archiveView = ".drawer-archive .archive-view";
  await page.waitForSelector(`${archiveView} .archive-row`, { timeout: 60000 });
  {
    const target = images[0];
    const text = page.locator(`${archiveView} .archive-row[data-record-id="${target.id}"] .archive-row-text`);
    await text.waitFor({ timeout: 60000 }).catch(() => {});
    const box = await text.evaluate((e) => ({ width: e.clientWidth, full: e.scrollWidth <= e.clientWidth, text: e.textContent }));
    verify(box.full && box.width >= 120 && box.text === target.text, "an archive row at the default window size shows its record's whole text", JSON.stringify(box));
    await text.hover();
    const heading = await page.locator(`.drawer-archive .archive-detail[data-record-id="${target.id}"] h4`).innerText({ timeout: 60000 }).catch(() => "");
    verify(heading === "Recognized text", "the archive detail pane heads the text with one label", heading);
  }
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

/** RGBA pixels of a PNG as Chromium writes it (8-bit RGBA or RGB, no interlace). */
function decodePng(buffer) {
  const width = buffer.readUInt32BE(16);
  const height = buffer.readUInt32BE(20);
  const channels = buffer[25] === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < buffer.length; ) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("ascii", at + 4, at + 8);
    if (type === "IDAT") chunks.push(buffer.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const data = new Uint8Array(width * height * 4);
  const previous = new Uint8Array(stride);
  const current = new Uint8Array(stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x += 1) {
      const byte = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? current[x - channels] : 0;
      const up = previous[x];
      const corner = x >= channels ? previous[x - channels] : 0;
      const p = left + up - corner;
      const paeth = Math.abs(p - left) <= Math.abs(p - up) && Math.abs(p - left) <= Math.abs(p - corner) ? left : Math.abs(p - up) <= Math.abs(p - corner) ? up : corner;
      current[x] = (byte + [0, left, up, (left + up) >> 1, paeth][filter]) & 255;
    }
    for (let x = 0; x < width; x += 1) {
      data[(y * width + x) * 4] = current[x * channels];
      data[(y * width + x) * 4 + 1] = current[x * channels + 1];
      data[(y * width + x) * 4 + 2] = current[x * channels + 2];
      data[(y * width + x) * 4 + 3] = channels === 4 ? current[x * channels + 3] : 255;
    }
    previous.set(current);
  }
  return { width, height, data };
}

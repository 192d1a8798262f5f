// The per-kind history lists, detail panes and editors in headless Chromium through the loopback
// test bridge, on a store seeded through the real commands: paging without repeats, search,
// keyboard movement, the detail pane of each kind, revising text (a version appears), writing a
// note, relocating a missing file and deleting from each list; every change shows at once and
// survives a reload; a long list reads further pages only when scrolled. Prints one line per check.
//   usage: record_kinds_page.mjs URL FIXTURE_DIR
import { bridgeFromUrl, failureCount, launchChromium, saveSettingsPatch, until, verify } from "./seed.mjs";
import { renameSync, writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const [url, fixtures] = process.argv.slice(2);
if (!url || !fixtures) {
  console.error("usage: record_kinds_page.mjs URL FIXTURE_DIR");
  process.exit(2);
}

/** A plain RGB PNG of the given size. */
function pngFile(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const raw = Buffer.alloc((width * 3 + 1) * height, 0x80);
  for (let y = 0; y < height; y++) raw[y * (width * 3 + 1)] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
writeFileSync(`${fixtures}/big.txt`, "0123456789abcde\n".repeat(65536));
writeFileSync(`${fixtures}/gone.txt`, "a file that will move\n");
writeFileSync(`${fixtures}/photo.png`, pngFile(400, 300));

const browser = await launchChromium();


const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("console", (m) => m.type() === "error" && console.error(`page: ${m.text()}`));
const inv = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TESSMARK_IPC__.invoke(c, a), [cmd, args]);
const rowIds = (kind) => page.$$eval(`[data-history-kind=${kind}] [data-history-row]`, (rows) => rows.map((r) => r.dataset.recordId));
const rowText = (kind, id) => page.$eval(`[data-history-kind=${kind}] [data-record-id="${id}"] .history-row-summary`, (e) => e.textContent);
const workspace = (label) => page.click(`.workspace-mode-switcher .ant-segmented-item:has-text("${label}")`);
async function menu(kind, id, item) {
  await page.click(`[data-history-kind=${kind}] [data-record-id="${id}"] .history-row-menu`);
  // A menu closed just before keeps its popup in the page while it fades; the item is taken from
  // the one that shows.
  await page.click(`.ant-dropdown:not(.ant-dropdown-hidden):not([class*="-leave"]) .ant-dropdown-menu-item:has-text("${item}"):visible`);
}
/** The open delete confirmation's title, its keep-favorites box and its body text. */
const deleteDialog = () =>
  page.$eval(".content-delete-confirm", (e) => ({
    title: e.querySelector(".content-delete-title")?.textContent,
    keep: e.querySelector(".content-delete-keep")?.textContent ?? null,
    kept: e.querySelector(".content-delete-keep input")?.checked ?? null,
    body: e.querySelector(".content-delete-body")?.textContent,
  }));
async function confirmDelete() {
  await page.click(".content-delete-confirm .content-delete-ok");
  await until(async () => !(await page.$(".content-delete-confirm")), "delete confirmation closes");
}
const selectMode = (kind) => page.locator(`[data-history-kind=${kind}] .history-filters button`).filter({ hasText: /^多\s*选$/ }).click();
async function reload() {
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
}

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });

  // ---- seed: image records (three with pictures), pasted texts, file references ----
  // The default keeps 50 image records active; this store keeps them all.
  // Edited pasted texts keep their versions here.
  await saveSettingsPatch(inv, { enable_max_history_count: false, text_paste_save_versions: true });
  const seeded = await page.evaluate(async (count) => {
    const token = /bridgeToken=([0-9a-f]+)/.exec(location.hash)[1];
    const png = async (w, h, color) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.fillStyle = color;
      g.fillRect(0, 0, w, h);
      g.fillStyle = "#000";
      g.fillText("seed", 10, 20);
      return new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, "image/png"))).arrayBuffer());
    };
    const saveImage = async (bytes, name) => {
      const r = await fetch("/__ipc/raw/save_ocr_image_binary", { method: "POST", headers: { "x-tessmark-bridge-token": token, "x-ocr-filename": name }, body: bytes });
      const envelope = await r.json();
      if (!envelope.ok) throw new Error(JSON.stringify(envelope));
      return envelope.ok;
    };
    const ids = [];
    const base = Date.now() - count * 1000;
    for (let i = 0; i < count; i++) {
      const id = `seed-${String(i).padStart(4, "0")}`;
      const text = i % 10 === 3 ? "" : `Record ${i} line one\nline two ${i % 7 === 0 ? "zebra" : "plain"}`;
      const record = { id, timestamp: base + i * 1000, result: text, promptName: "p", promptText: "", engine: "local", model: "m", versions: [{ id: `${id}-v1`, result: text, promptName: "p", promptText: "", timestamp: base + i * 1000, engine: "local", model: "m" }] };
      if (i >= count - 3) {
        const saved = await saveImage(await png(400, i === count - 1 ? 900 : 300, `hsl(${i * 40}, 70%, 70%)`), `${id}.png`);
        record.imagePath = saved.path;
        record.imageAssetFilePk = saved.assetFilePk;
      }
      await window.__TESSMARK_IPC__.invoke("create_history_record", { record, captureId: null });
      ids.push(id);
    }
    for (let i = 0; i < 5; i++) await window.__TESSMARK_IPC__.invoke("save_text_snippet", { content: `pasted snippet ${i}\nsecond line` });
    return ids;
  }, 123);
  const paths = await inv("import_path_reference_files", { paths: [`${fixtures}/big.txt`, `${fixtures}/gone.txt`, `${fixtures}/photo.png`] });
  verify(seeded.length === 123 && paths.record_ids.length === 3, "store seeded: 123 image records, 5 pasted texts, 3 file references");
  // The referenced file moves away: its reference now points at a missing file.
  renameSync(`${fixtures}/gone.txt`, `${fixtures}/moved.txt`);
  await reload();

  // ---- image list: pages without repeats, search, keyboard, preview, result view ----
  await until(async () => (await rowIds("ocr")).length === 100, "first page of image rows");
  const newest = (await rowIds("ocr"))[0];
  verify(newest === "seed-0122", "image list newest first", newest);
  // Each row's React props object is replaced only when that row draws again.
  await page.waitForTimeout(500);
  const shownRows = await page.evaluate(() => {
    window.__rowProps = new Map();
    for (const el of document.querySelectorAll("[data-history-kind=ocr] [data-history-row]")) {
      window.__rowProps.set(el, el[Object.keys(el).find((k) => k.startsWith("__reactProps$"))]);
    }
    return window.__rowProps.size;
  });
  // Scrolling the button into view for the click can load the page by itself and detach the
  // button under the click: press it again until the page is there.
  await until(async () => {
    if ((await rowIds("ocr")).length === 123) return true;
    await page.click("[data-history-kind=ocr] .history-load-more button", { timeout: 5000 }).catch(() => {});
    return (await rowIds("ocr")).length === 123;
  }, "second page");
  const all = await rowIds("ocr");
  verify(new Set(all).size === 123 && !(await page.$("[data-history-kind=ocr] .history-load-more button")), "image list pages through 123 rows without repeats");
  await page.waitForTimeout(500);
  const redrawn = await page.evaluate(() =>
    [...window.__rowProps].filter(([el, props]) => el.isConnected && el[Object.keys(el).find((k) => k.startsWith("__reactProps$"))] !== props).length,
  );
  verify(shownRows === 100 && redrawn === 0, "a loaded page leaves the rows already shown undrawn", `${redrawn} of ${shownRows} redrawn`);
  const labels = [await rowText("ocr", "seed-0003"), await page.$eval("[data-history-kind=ocr] [data-record-id=seed-0007] .history-row-meta", (e) => e.textContent)];
  verify(labels[0] === "待识别" && labels[1].includes("2 行"), "rows show pending text and line counts", JSON.stringify(labels));
  const thumbs = await until(() => page.$$eval("[data-history-kind=ocr] .history-thumb", (t) => t.filter((i) => i.complete && i.naturalWidth > 0).length), "thumbnails");
  verify(thumbs === 3, "rows with images show thumbnails", String(thumbs));

  // A private record's row hides its text and picture and opens no preview.
  await inv("set_record_tags", { kind: "ocr", recordId: "seed-0121", tagIds: ["system:private"], aiReview: { changeIds: [] } });
  await reload();
  const privateRow = page.locator("[data-history-kind=ocr] [data-record-id=seed-0121]");
  await privateRow.waitFor({ timeout: 60000 });
  await privateRow.hover();
  await page.waitForTimeout(800);
  const hidden = { text: await rowText("ocr", "seed-0121"), pictures: await privateRow.locator("img").count(), preview: (await page.$(".record-preview-overlay")) !== null };
  verify(hidden.text === "隐私内容已隐藏" && hidden.pictures === 0 && !hidden.preview, "a private image record's row hides its text and picture and opens no preview", JSON.stringify(hidden));
  await inv("set_record_tags", { kind: "ocr", recordId: "seed-0121", tagIds: [], aiReview: { changeIds: [] } });
  await reload();
  await until(async () => (await rowIds("ocr")).length === 100, "the rows after the private mark is removed");

  await page.fill('[data-history-kind=ocr] .history-search input', "zebra");
  const typedAt = Date.now();
  await until(async () => (await rowIds("ocr")).length === 17, "search narrows the list");
  verify(Date.now() - typedAt >= 250, "search applies after the typing pause and narrows to the matching records");
  await page.fill('[data-history-kind=ocr] .history-search input', "");
  await until(async () => (await rowIds("ocr")).length === 100, "search cleared");

  await page.focus('[data-history-kind=ocr] [data-record-id=seed-0122]');
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  const focused = await page.evaluate(() => document.activeElement?.dataset.recordId);
  const previewed = await until(() => page.$eval(".record-preview-overlay", (e) => e.dataset.previewId).catch(() => null), "keyboard preview");
  verify(focused === "seed-0120" && previewed === "seed-0120", "arrow keys move through the list and the focused image is previewed", `${focused} ${previewed}`);
  const pane = await until(
    () => page.$eval(".record-preview-overlay", (e) => ({ img: !!e.querySelector(".zoomable-image img") && e.querySelector(".zoomable-image img").naturalWidth > 0, text: e.querySelector(".record-pane-text-body")?.textContent, fit: e.querySelector(".zoomable-image")?.dataset.fit })).then((p) => (p.img ? p : null)),
    "image pane",
  );
  verify(pane.text.includes("Record 120 line one") && pane.fit === "contain", "image detail pane shows the picture and its recognised text");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  const tall = await until(() => page.$eval(".record-preview-overlay .zoomable-image", (e) => e.dataset.fit).catch(() => null), "tall image");
  verify(tall === "width", "a 400 x 900 image opens fitted to width");
  await page.keyboard.press("Escape");
  await until(async () => !(await page.$(".record-preview-overlay")), "Esc closes the preview");

  await page.click('[data-history-kind=ocr] [data-record-id=seed-0121]');
  const header = await until(() => page.$eval(".history-record-header", (e) => e.textContent).catch(() => null), "result header");
  verify(header.includes("历史 #122") && header.includes("2 / 123"), "clicking opens the record in the result tab with its number and position", header);
  await page.click('.history-record-header button:has-text("下一条")');
  await until(() => page.$eval(".history-record-header", (e) => e.textContent.includes("历史 #121")), "next record");
  verify(true, "next moves to the following record");

  // ---- revise the text: a new version appears, survives a reload ----
  await page.click('.history-record-header button:has-text("修订文字")');
  await page.waitForSelector(".ocr-text-editor textarea");
  await page.fill(".ocr-text-editor textarea", "Revised text of record 120");
  await page.click('.ocr-text-editor button:has-text("保存为新版本")');
  await until(async () => !(await page.$(".ocr-text-editor textarea")), "editor closes");
  const chips = await until(() => page.$$eval(".history-record-versions .ant-tag", (t) => t.map((x) => x.textContent)).then((c) => (c.length === 2 ? c : null)), "version chips");
  const historyTab = page.locator('.right-pane .ant-tabs-tab:has-text("历史")').first();
  await historyTab.click();
  const revisedRow = await until(() => rowText("ocr", "seed-0120").then((x) => (x.includes("Revised") ? x : null)), "row updated in place");
  verify(chips[1].includes("v2") && chips[1].includes("当前") && revisedRow === "Revised text of record 120", "a revision adds a version and the row shows it at once", JSON.stringify(chips));

  // ---- a note; one reload then shows both the revision and the note kept ----
  await menu("ocr", "seed-0119", "备注");
  await page.waitForSelector(".note-editor textarea");
  await page.fill(".note-editor textarea", "  remember the quokka  ");
  await page.click(".note-editor .ant-modal-footer .ant-btn-primary");
  await until(async () => !(await page.$(".note-editor textarea")), "note editor closes");
  await reload();
  await until(async () => (await rowIds("ocr")).length === 100, "rows after reload");
  const stored = await inv("get_history_record", { recordId: "seed-0120" });
  verify((await rowText("ocr", "seed-0120")) === "Revised text of record 120" && stored.versions.length === 2 && stored.versions[1].id.startsWith("manual-edit:"), "the revision survives a reload as a manual version");
  const note = await inv("get_record_note", { kind: "ocr", recordId: "seed-0119" });
  await page.fill('[data-history-kind=ocr] .history-search input', "quokka");
  await until(async () => JSON.stringify(await rowIds("ocr")) === '["seed-0119"]', "search by note");
  verify(note.content === "remember the quokka", "a written note is saved trimmed, survives a reload and is found by search");
  await page.fill('[data-history-kind=ocr] .history-search input', "");
  await until(async () => (await rowIds("ocr")).length === 100, "search cleared");

  // ---- the wait message while another editor is open ----
  const waited = await page.evaluate(async () => {
    window.dispatchEvent(new CustomEvent("tessmark:ocr-text-edit-request", { detail: { recordId: "seed-0118" } }));
    await new Promise((r) => setTimeout(r, 300));
    window.dispatchEvent(new CustomEvent("tessmark:record-note-request", { detail: { kind: "ocr", recordId: "seed-0118", mode: "edit" } }));
    await new Promise((r) => setTimeout(r, 300));
    return { text: document.body.textContent.includes("当前有任务或编辑正在进行，完成后即可打开此记录。"), notes: document.querySelectorAll(".note-editor textarea").length };
  });
  verify(waited.text && waited.notes === 0, "opening the note editor while the text editor is open shows the wait message", JSON.stringify(waited));
  await page.keyboard.press("Escape");
  await until(async () => !(await page.$(".ocr-text-editor textarea")), "text editor closed");

  // ---- delete from the image list ----
  await menu("ocr", "seed-0117", "删除");
  await confirmDelete();
  await until(async () => !(await rowIds("ocr")).includes("seed-0117"), "row removed");
  await reload();
  await until(async () => (await rowIds("ocr")).length === 100, "rows after reload");
  verify(!(await rowIds("ocr")).includes("seed-0117") && (await inv("get_history_record", { recordId: "seed-0117" })) === null, "a deleted image record leaves the list at once and stays gone after a reload");

  // ---- a deleted image record comes back through the toast's undo ----
  await menu("ocr", "seed-0113", "删除");
  await confirmDelete();
  await until(async () => !(await rowIds("ocr")).includes("seed-0113"), "row removed before the undo");
  await page.click(".content-undo-toast .content-undo-action");
  await until(async () => (await rowIds("ocr")).includes("seed-0113"), "row back after the undo");
  await reload();
  await until(async () => (await rowIds("ocr")).length === 100, "rows after reload");
  verify((await rowIds("ocr")).includes("seed-0113") && (await inv("get_history_record", { recordId: "seed-0113" }))?.id === "seed-0113", "the delete toast's undo brings the image record back, also after a reload");

  // ---- a favorite taken away from the menu leaves the row at once ----
  const favoriteMark = (id) => page.$(`[data-history-kind=ocr] [data-record-id=${id}] .history-row-favorite`);
  await menu("ocr", "seed-0114", "收藏");
  await until(() => favoriteMark("seed-0114"), "favorite mark");
  await menu("ocr", "seed-0114", "取消收藏");
  const unmarked = await until(async () => !(await favoriteMark("seed-0114")), "favorite mark gone");
  verify(unmarked && !(await inv("get_history_record", { recordId: "seed-0114" })).favoritedAt, "a favorite removed from the menu leaves the row's mark at once");
  // The next menu is found alone once this one has closed.
  await until(async () => !(await page.$(".ant-dropdown:not(.ant-dropdown-hidden)")), "the row menu closed");

  // ---- deleting a selection that holds a favorite keeps the favorite by default ----
  await menu("ocr", "seed-0116", "收藏");
  await until(() => favoriteMark("seed-0116"), "favorite mark");
  await selectMode("ocr");
  await page.click("[data-history-kind=ocr] [data-record-id=seed-0116]");
  await page.click("[data-history-kind=ocr] [data-record-id=seed-0115]");
  await page.click('[data-history-kind=ocr] [data-bulk="delete"]');
  const asked = await until(() => deleteDialog().catch(() => null), "delete confirmation");
  verify(asked.title === "删除 1 条记录？" && asked.keep === "保留已收藏记录（1 条）" && asked.kept === true, "deleting a selection with a favorite offers to keep it, ticked", JSON.stringify(asked));
  await confirmDelete();
  await until(async () => !(await rowIds("ocr")).includes("seed-0115"), "unfavorited row removed");
  const keptFavorite = await inv("get_history_record", { recordId: "seed-0116" });
  verify((await rowIds("ocr")).includes("seed-0116") && keptFavorite?.id === "seed-0116" && (await inv("get_history_record", { recordId: "seed-0115" })) === null, "only the record that is not a favorite is deleted");

  // ---- rows show their time; Shift-click selects a range; Escape leaves selection mode ----
  const selectionBar = () => page.$eval("[data-history-kind=ocr] .history-selection-bar", (e) => e.textContent).catch(() => null);
  // An open preview would take Escape first.
  await page.mouse.move(5, 5);
  await until(async () => !(await page.$(".record-preview-overlay")), "no preview open");
  await page.keyboard.press("Escape");
  await until(async () => (await selectionBar()) === null, "Escape leaves selection mode");
  const toggleFocused = await page.evaluate(() => /^多\s*选$/.test(document.activeElement?.textContent ?? ""));
  verify(toggleFocused, "Escape leaves selection mode and gives the focus to its toggle");
  const time = await page.$eval("[data-history-kind=ocr] [data-record-id=seed-0110] .history-row-time", (e) => e.textContent);
  const stamp = new Date((await inv("get_history_record", { recordId: "seed-0110" })).timestamp);
  const two = (n) => String(n).padStart(2, "0");
  const expected = `${stamp.getFullYear()}-${two(stamp.getMonth() + 1)}-${two(stamp.getDate())} ${two(stamp.getHours())}:${two(stamp.getMinutes())}:${two(stamp.getSeconds())}`;
  verify(time === expected, "an image row shows its record time", `${time} vs ${expected}`);
  await selectMode("ocr");
  await page.click("[data-history-kind=ocr] [data-record-id=seed-0110]");
  await page.click("[data-history-kind=ocr] [data-record-id=seed-0106]", { modifiers: ["Shift"] });
  const ranged = await page.$$eval("[data-history-kind=ocr] [data-history-row][aria-selected=true]", (rows) => rows.map((r) => r.dataset.recordId));
  verify(JSON.stringify(ranged) === JSON.stringify(["seed-0110", "seed-0109", "seed-0108", "seed-0107", "seed-0106"]) && (await selectionBar()).includes("已选 5 条"), "Shift-click selects the range from the last clicked row", JSON.stringify(ranged));
  await page.keyboard.press("Escape");
  await until(async () => (await selectionBar()) === null, "Escape leaves selection mode again");

  // ---- dragging over rows selects the range; the release on the anchor row is no toggle ----
  await selectMode("ocr");
  await until(selectionBar, "selection mode for the drag");
  await page.locator("[data-history-kind=ocr] [data-record-id=seed-0106]").scrollIntoViewIfNeeded();
  await page.locator("[data-history-kind=ocr] [data-record-id=seed-0110]").scrollIntoViewIfNeeded();
  const centre = async (id) => {
    const box = await page.locator(`[data-history-kind=ocr] [data-record-id=seed-${id}]`).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const chosen = () => page.$$eval("[data-history-kind=ocr] [data-history-row][aria-selected=true]", (rows) => rows.map((r) => r.dataset.recordId.slice(5)).join(","));
  let at = await centre("0110");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, at.y + 3);
  const afterThree = await chosen();
  at = await centre("0108");
  await page.mouse.move(at.x, at.y, { steps: 5 });
  await page.mouse.up();
  const dragged = await until(async () => ((await chosen()) === "0110,0109,0108" ? "0110,0109,0108" : null), "the dragged range");
  at = await centre("0107");
  const below = await centre("0106");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(below.x, below.y, { steps: 4 });
  await page.mouse.move(at.x, at.y, { steps: 4 });
  await page.mouse.up();
  await page.waitForTimeout(300);
  const kept = await chosen();
  verify(afterThree === "" && dragged && kept === "0110,0109,0108,0107", "dragging over rows adds their range to the selection; the release is no toggle", `${afterThree} | ${kept}`);
  await page.keyboard.press("Escape");
  await until(async () => (await selectionBar()) === null, "Escape leaves the dragged selection");

  // ---- pasted content ----
  await workspace("粘贴内容");
  await until(async () => (await rowIds("paste")).length === 5, "pasted rows");
  const pasteIds = await rowIds("paste");
  await page.hover(`[data-history-kind=paste] [data-record-id="${pasteIds[0]}"]`);
  const snippet = await until(() => page.$eval(".record-preview-overlay .snippet-text", (e) => e.textContent).catch(() => null), "snippet pane");
  verify(snippet === "pasted snippet 4\nsecond line", "pasted text detail pane reads the text", JSON.stringify(snippet));
  await menu("paste", pasteIds[0], "编辑内容");
  await page.waitForSelector(".paste-text-editor textarea");
  await page.fill(".paste-text-editor textarea", "pasted snippet 4 edited");
  await page.click('.paste-text-editor .ant-modal-footer button.ant-btn-primary');
  await until(async () => !(await page.$(".paste-text-editor textarea")), "paste editor closes");
  await until(() => rowText("paste", pasteIds[0]).then((x) => x === "pasted snippet 4 edited"), "pasted row updated");
  // With the kind's files deleted too, a deletion below reports the files as the combined list
  // does; the page reads the setting at its reload.
  await saveSettingsPatch(inv, { delete_paste_files_immediately: true });
  await reload();
  await workspace("粘贴内容");
  await until(async () => (await rowIds("paste")).length === 5, "pasted rows after reload");
  verify((await rowText("paste", pasteIds[0])) === "pasted snippet 4 edited", "an edited pasted text shows at once and survives a reload");
  await menu("paste", pasteIds[0], "删除");
  const withVersion = await until(() => deleteDialog().catch(() => null), "delete confirmation of an edited text");
  const versionCount = (await inv("query_active_paste_snippets", { pinnedFirst: true, includeArchived: false, onlyFavorites: false, groupsOnly: false, cursor: null, limit: 10 })).items.find((i) => i.id === pasteIds[0])?.versionCount;
  await page.keyboard.press("Escape");
  await until(async () => !(await page.$(".content-delete-confirm")), "Escape closes the confirmation");
  verify(versionCount > 0 && withVersion.body.includes(`将一并删除 ${versionCount} 个历史版本。`) && (await rowIds("paste")).includes(pasteIds[0]), "deleting an edited text names its saved versions; Escape keeps it", `${versionCount} ${withVersion.body}`);
  await menu("paste", pasteIds[4], "删除");
  await confirmDelete();
  await until(async () => (await rowIds("paste")).length === 4, "pasted row removed");
  const report = await until(() => page.evaluate(() => /已删除 1 条记录、\d+ 个文件/.exec(document.body.textContent)?.[0] ?? null), "file deletion report");
  verify(report === "已删除 1 条记录、1 个文件", "a delete with files reports the files it removed", report);

  // ---- a group draft from a pasted item's menu: its bar above the list, rows join it, commit ----
  const draftBar = () => page.$eval(".right-pane .group-draft", (e) => e.textContent).catch(() => null);
  const commitButton = page.locator('.group-draft-bar > button:has-text("创建组合")');
  await menu("paste", pasteIds[1], "组合");
  const started = await until(draftBar, "the group draft bar");
  verify(started.includes("共选 1 项") && (await commitButton.isDisabled()), "a pasted item's group entry opens the draft bar with it as the only member; one member cannot be committed", started);
  await page.click(`[data-history-kind=paste] [data-record-id="${pasteIds[2]}"]`);
  await until(async () => (await draftBar())?.includes("共选 2 项") && (await commitButton.isEnabled()), "the second member");
  await commitButton.click();
  await until(async () => !(await page.$(".group-draft")), "the draft ends");
  const groupsAnswer = await inv("query_content_groups");
  const made = Array.isArray(groupsAnswer) ? groupsAnswer : groupsAnswer.groups ?? [];
  const members = made.map((g) => g.members.map((m) => `${m.kind}:${m.id}`).sort().join(","));
  verify(members.includes([`paste:${pasteIds[1]}`, `paste:${pasteIds[2]}`].sort().join(",")), "committing the draft creates a group of the clicked rows", JSON.stringify(members));
  const opened = await until(
    () => page.$$eval(".content-group-preview[data-state='ready'] .content-group-rail-item", (items) => items.map((item) => item.dataset.memberId).sort().join(",")).catch(() => ""),
    "the new group opened",
  );
  verify(opened === [pasteIds[1], pasteIds[2]].sort().join(","), "the committed group opens in the detail pane with its members", opened);
  await page.keyboard.press("Escape");
  await until(async () => !(await page.$(".content-group-preview")), "the group closed");

  // ---- file references: preview, 256 KB cut, relocation, delete ----
  await workspace("文件引用");
  await until(async () => (await rowIds("path_ref")).length === 3, "file reference rows");
  const [bigId, goneId, photoId] = paths.record_ids;
  await page.click(`[data-history-kind=path_ref] [data-record-id="${bigId}"]`);
  const big = await until(() => page.$eval(".record-preview-overlay.pinned", (e) => ({ cut: e.querySelector(".path-reference-truncated")?.textContent, len: e.querySelector(".path-reference-text")?.textContent.length })).catch(() => null).then((x) => (x?.len ? x : null)), "text preview");
  verify(big.cut === "文件较大（1.0 MB），仅预览前 256 KB" && big.len === 262144, "a 1 MB text file previews its first 256 KB and says so", JSON.stringify(big));
  await page.click(`.record-preview-strip-item:has-text("photo.png")`);
  const photo = await until(() => page.$eval(".record-preview-overlay .zoomable-image img", (e) => e.naturalWidth).catch(() => 0), "image preview of a file reference");
  verify(photo === 400, "an image file reference previews its picture");

  await page.click(`.record-preview-strip-item:has-text("gone.txt")`);
  // The file dialog's file: the page learns its path only when the app's own chooser gave it.
  const pick = async (button) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click(button)]);
    await chooser.setFiles(`${fixtures}/moved.txt`);
  };
  await pick('.record-preview-overlay button:has-text("重新选择文件")');
  const refused = await until(() => page.$eval(".relocation-choose .ant-alert", (e) => e.textContent).catch(() => null), "unchosen file refused");
  verify(refused?.includes("无法完成文件检查或更新") === true, "a file the app's chooser did not give is refused in the dialog", refused);
  const bridge = bridgeFromUrl(url);
  const picked = await fetch(`${bridge.origin}/__test/choose_files`, {
    method: "POST",
    headers: { "x-tessmark-bridge-token": bridge.token, "content-type": "application/json" },
    body: JSON.stringify({ paths: [`${fixtures}/moved.txt`] }),
  }).then((r) => r.json());
  if (!("ok" in picked)) throw new Error(`choose_files: ${JSON.stringify(picked)}`);
  await pick('.relocation-choose button:has-text("重新选择文件")');
  const verdict = await until(() => page.$eval(".relocation-review", (e) => e.textContent).catch(() => null), "relocation check");
  await page.click('.relocation-review button:has-text("更新引用位置")');
  await until(() => page.evaluate(() => document.body.textContent.includes("文件引用位置已更新")), "relocated");
  await until(() => rowText("path_ref", goneId).then((x) => x === "moved.txt"), "row follows the relocation");
  verify(verdict.includes("所选文件内容与记录时的备份一致。") || verdict.includes("无法核对所选文件"), "relocating a missing file checks it, updates the reference and its row", verdict.slice(0, 120));
  // One reload shows the pasted item and the relocation as they were left.
  await reload();
  await workspace("粘贴内容");
  await until(async () => (await rowIds("paste")).length === 4, "pasted rows after reload");
  verify(!(await rowIds("paste")).includes(pasteIds[4]), "a deleted pasted item stays gone after a reload");
  await workspace("文件引用");
  await until(async () => (await rowIds("path_ref")).length === 3, "references after reload");
  verify((await rowText("path_ref", goneId)) === "moved.txt", "the relocation survives a reload");

  await menu("path_ref", photoId, "删除");
  await confirmDelete();
  await until(async () => (await rowIds("path_ref")).length === 2, "reference removed");
  await reload();
  await workspace("文件引用");
  await until(async () => (await rowIds("path_ref")).length === 2, "references after reload");
  verify(!(await rowIds("path_ref")).includes(photoId), "a deleted file reference stays gone after a reload");

  // ---- the selection bar pins and tags the selection; both show at once ----
  const pinMarks = () => page.$$eval("[data-history-kind=path_ref] [data-history-row] .history-row-pin", (marks) => marks.length);
  await selectMode("path_ref");
  for (const id of [bigId, goneId]) await page.click(`[data-history-kind=path_ref] [data-record-id="${id}"]`);
  await page.click('[data-history-kind=path_ref] [data-bulk="pin"]');
  await until(async () => (await pinMarks()) === 2, "both references pinned", 10000);
  const storedPins = (await inv("query_record_pins", { kind: "path_ref", scope: "history" })).map((p) => p.id).sort();
  verify(JSON.stringify(storedPins) === JSON.stringify([bigId, goneId].sort()), "pinning a selection from the selection bar shows at once and is stored", JSON.stringify(storedPins));
  await page.click('[data-history-kind=path_ref] .history-selection-bar button:has-text("批量编辑标签")');
  const tagSearch = page.locator(".tag-editor .tag-picker input:not([type='checkbox'])").first();
  await tagSearch.waitFor({ timeout: 60000 });
  await tagSearch.fill("bulk-tagged");
  await tagSearch.press("Enter");
  await until(async () => (await page.locator(".tag-editor .tag-picker-option[aria-selected='true']").count()) > 0, "the created tag chosen");
  await page.locator(".tag-editor .tag-editor-footer .ant-btn-primary").last().click();
  // Rows whose tag strip holds the tag (shown, or behind the strip's "more" button on a narrow row).
  const taggedRows = () =>
    page.$$eval("[data-history-kind=path_ref] [data-history-row] .record-tag-strip-measure", (strips) => strips.filter((x) => x.textContent.includes("bulk-tagged")).length);
  const shown = await until(async () => (await taggedRows()) === 2, "the tag on both rows", 20000, { soft: true });
  if (!shown) console.error(await page.evaluate(() => [...document.querySelectorAll("[data-history-kind=path_ref] [data-history-row] .history-row-tags")].map((r) => r.textContent).join(" | ")));
  const tagged = await inv("get_records_tag_ids", { kind: "path_ref", recordIds: [bigId, goneId] });
  const bulkTag = (await inv("list_tags")).find((tag) => tag.name === "bulk-tagged")?.id;
  verify(shown && !!bulkTag && tagged[bigId].includes(bulkTag) && tagged[goneId].includes(bulkTag), "tagging a selection from the selection bar shows on every row at once and is stored", JSON.stringify(tagged));

  // ---- a long pasted list reads its next page only when scrolled to its end ----
  await page.evaluate(async () => {
    for (let i = 0; i < 150; i++) await window.__TESSMARK_IPC__.invoke("save_text_snippet", { content: `long list text ${i}` });
  });
  const laterPages = [];
  page.on("request", (request) => {
    if (!request.url().includes("/__ipc/invoke")) return;
    const body = JSON.parse(request.postData() ?? "{}");
    if (body.cmd === "query_active_paste_snippets" && body.args?.cursor) laterPages.push(body.args.cursor);
  });
  await reload();
  await workspace("粘贴内容");
  await until(async () => (await rowIds("paste")).length >= 100, "the first page of the long pasted list");
  await page.waitForTimeout(1500);
  const unscrolled = { pages: laterPages.length, rows: (await rowIds("paste")).length };
  await page.$eval("[data-history-kind=paste] .history-list", (el) => el.scrollTo({ top: el.scrollHeight }));
  const scrolled = await until(async () => (await rowIds("paste")).length > 100, "the next page after scrolling", 20000, { soft: true });
  verify(
    unscrolled.pages === 0 && unscrolled.rows === 100 && scrolled && laterPages.length >= 1,
    "a long pasted list reads no page beyond the first until it is scrolled to its end, then the next",
    `${unscrolled.pages} pages and ${unscrolled.rows} rows unscrolled, ${laterPages.length} pages after`,
  );
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

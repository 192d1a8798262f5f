// Where the drawers lead, in headless Chromium through the loopback test bridge against the real
// back end: a tag's usage in the tag manager opens that tag's records in its kind's list; an image
// open in the annotation editor (whose board grows with the drawing and trims back) cannot be
// deleted from the main image list; archived images handed
// to batch recognition leave the archive only when the run starts, and stay when it is refused.
// Prints one line per check.
//
//   node drawer_paths_page.mjs URL
import { bridgeFromUrl, dragMouse, failureCount, launchChromium, makePng, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: drawer_paths_page.mjs URL");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
const noReview = { changeIds: [] };

await saveSettingsPatch(bridge.invoke, { language: "zh_CN" });
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });

// Tags: "usage-one" on two images, one of them archived; "usage-two" on an image and a pasted text.
const images = await seedStore(bridge, { count: 3, kinds: ["ocr"], label: "nav" });
const pastes = await seedStore(bridge, { count: 2, kinds: ["paste"], label: "navp" });
const one = await bridge.invoke("create_tag", { name: "usage-one" });
const two = await bridge.invoke("create_tag", { name: "usage-two" });
const tag = (kind, recordId, tagIds) => bridge.invoke("set_record_tags", { kind, recordId, tagIds, aiReview: noReview });
await tag("ocr", images.ocr[0], [one.id]);
await tag("ocr", images.ocr[1], [one.id]);
await tag("ocr", images.ocr[2], [two.id]);
await tag("paste", pastes.paste[0], [two.id]);
await bridge.invoke("set_content_archive", { references: [{ kind: "ocr", id: images.ocr[1] }], archived: true, aiReview: noReview });

// Archived images still waiting for text (two months apart), and one that has its text.
let pictures = 0;
const assets = new Map();
async function image(id, timestamp, result) {
  const shade = 40 + ((pictures += 1) * 37) % 200;
  const png = makePng(48, 32, (x, y) => ((x + y) % 7 === 0 ? [255, 255, 255] : [shade, 255 - shade, (shade * 3) % 255]));
  const saved = await bridge.invokeRaw("save_ocr_image_binary", png, { "x-ocr-filename": `${id}.png` });
  await bridge.invoke("create_history_record", {
    record: { id, timestamp, result, promptName: null, promptText: null, engine: "local", model: null, versions: [], imagePath: saved.path, imageAssetFilePk: saved.assetFilePk },
    captureId: null,
  });
  assets.set(id, saved.assetFilePk);
  return id;
}
const DAY = 86_400_000;
const waiting = [await image("pending-a", Date.now() - 200 * DAY, ""), await image("pending-b", Date.now() - 260 * DAY, "")];
const withText = await image("has-text", Date.now() - 200 * DAY, "already recognised");
await bridge.invoke("set_content_archive", { references: [...waiting, withText].map((id) => ({ kind: "ocr", id })), archived: true, aiReview: noReview });
const editedImage = await image("edit-me", Date.now(), "an image in the editor");
const editedAsset = assets.get(editedImage);
console.log("seeded tags, archived images and an image to annotate");

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));

async function loadPage() {
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
}
async function openDrawer(key, digit) {
  await page.waitForSelector(`.topbar [data-topbar-shortcut="${digit}"]`, { timeout: 60000 });
  await page.click(`.topbar [data-topbar-shortcut="${digit}"]`);
  await page.waitForSelector(`.drawer-${key}`, { timeout: 60000 });
}
const rowsOf = (kind) => page.$$eval(`[data-history-kind=${kind}] [data-history-row]`, (rows) => rows.map((r) => r.dataset.recordId).sort());
const same = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
const recordOf = async (id) => (await bridge.invoke("get_content_records", { references: [{ kind: "ocr", id }], summary: true }))[0]?.record ?? null;
const archivedIds = async () => {
  const out = [];
  for (const id of [...waiting, withText]) {
    const month = (await recordOf(id))?.archiveMonth;
    if (typeof month === "string" && month !== "") out.push(id);
  }
  return out.sort();
};
const messages = () => page.$$eval(".ant-message-notice, .ant-notification-notice", (n) => n.map((x) => x.textContent).join(" | "));

try {
  await loadPage();

  // ---- the tag manager's usage leads to the records ----
  {
    const manager = ".drawer-tags .tag-manager";
    const usage = (tagId) => page.locator(`${manager} .tag-manager-row[data-tag-id='${tagId}'] .tag-manager-usage`);
    await page.click("[data-workspace-option='paste']", { timeout: 60000 });
    await openDrawer("tags", 5);
    await usage(one.id).waitFor({ timeout: 60000 });
    await until(async () => (await usage(one.id).getAttribute("data-usage-kinds")) === "ocr", "the usage of the image-only tag", 20000);
    await usage(one.id).click();
    await until(async () => (await page.locator(".ant-drawer-open").count()) === 0, "the manager to close", 10000);
    const shown = await until(async () => {
      const ids = await rowsOf("ocr");
      return same(ids, [images.ocr[0], images.ocr[1]]) ? ids : null;
    }, "the tag's image records", 30000, { soft: true });
    // The filter's chips are measured after they first draw (a "+ 0 ..." stands in meanwhile).
    const filterText = await until(
      () => page.locator("[data-history-kind=ocr] .history-tag-filter").textContent().then((x) => (x.includes("usage-one") ? x : null)).catch(() => null),
      "the tag in the list's filter", 30000, { soft: true },
    ) || (await page.locator("[data-history-kind=ocr] .history-tag-filter").textContent().catch(() => ""));
    verify(!!shown && filterText.includes("usage-one"),
      "a tag used by images only opens the image list filtered by it, its archived record included", JSON.stringify({ rows: await rowsOf("ocr"), filterText }));

    // A tag used by two kinds offers a menu of the kinds with their counts.
    await openDrawer("tags", 5);
    await until(async () => (await usage(two.id).getAttribute("data-usage-kinds")) === "ocr paste", "the usage of the two-kind tag", 20000);
    await usage(two.id).click();
    const menu = page.locator(".tag-manager-usage-menu");
    await menu.waitFor({ timeout: 60000 });
    const entries = await menu.locator(".ant-dropdown-menu-item").allTextContents();
    verify(same(entries, ["图片 (1)", "粘贴内容 (1)"]), "a tag used by two kinds offers both kinds with their counts", JSON.stringify(entries));
    await menu.locator(".ant-dropdown-menu-item", { hasText: "粘贴内容" }).click();
    const pasteRows = await until(async () => {
      const ids = await rowsOf("paste");
      return same(ids, [pastes.paste[0]]) ? ids : null;
    }, "the tag's pasted records", 30000, { soft: true });
    verify(!!pasteRows && (await page.locator(".ant-drawer-open").count()) === 0, "choosing a kind opens that kind's list with only the tag's records", JSON.stringify(await rowsOf("paste")));
  }

  // ---- an image open in the annotation editor stays in the main list ----
  {
    await loadPage();
    await page.click("[data-workspace-option='image']", { timeout: 60000 });
    await page.locator('.right-pane .ant-tabs-tab:has-text("历史")').first().click();
    const row = page.locator(`[data-history-kind=ocr] [data-history-row][data-record-id="${editedImage}"]`);
    await row.waitFor({ timeout: 60000 });
    // The list's delete, reached with DOM clicks while the editor covers the window.
    const deleteFromList = async () => {
      await row.locator(".history-row-menu").dispatchEvent("click");
      const item = page.locator(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item-danger").last();
      await item.waitFor({ timeout: 60000 });
      await item.dispatchEvent("click");
      await page.locator(".content-delete-confirm .content-delete-ok").waitFor({ timeout: 60000 });
      await page.locator(".content-delete-confirm .content-delete-ok").dispatchEvent("click");
    };
    // The preview opens once the pointer rests on the row and may close again while the pointer
    // travels to its button: hover and press again until the editor's drawer opens.
    const annotate = ".record-preview-overlay [data-action='annotate']";
    await until(async () => {
      if (await page.$(".annotation-drawer.ant-drawer-open, .annotation-editor")) return true;
      if (!(await page.$(annotate))) await row.hover({ timeout: 5000 }).catch(() => {});
      await page.click(annotate, { timeout: 5000 }).catch(() => {});
      return !!(await page.$(".annotation-drawer.ant-drawer-open, .annotation-editor"));
    }, "the annotation editor to open");
    const editorPhase = await until(
      () => page.$eval(".annotation-editor", (e) => (e.dataset.annotationPhase === "loading" ? null : e.dataset.annotationPhase)).catch(() => null),
      "the annotation editor to load its image",
    );
    if (editorPhase !== "ready") throw new Error(`the annotation editor could not load the image: ${await page.textContent(".annotation-editor")}`);

    // The board grows with an arrow drawn past its right edge, and trims back when the arrow moves in.
    const board = async () => (await page.$eval(".annotation-editor", (e) => e.dataset.annotationBoard)).split("x").map(Number);
    const [width0, height0] = await board();
    const screen = async () => {
      const box = await page.locator(".annotation-canvas .upper-canvas").boundingBox();
      const zoom = box.width / (await board())[0];
      return (x, y) => [box.x + x * zoom, box.y + y * zoom];
    };
    const drag = (from, to) => dragMouse(page, from, to);
    // The image (48 x 32) sits at 24, 24 on a 96 x 80 board; the arrow runs from inside it to 30 px past the board.
    let at = await screen();
    await page.click("[data-tool='arrow']");
    await drag(at(64, 40), at(width0 + 30, 40));
    const grown = await until(async () => ((await board())[0] > width0 + 40 ? await board() : null), "the board to grow", 10000, { soft: true });
    verify(!!grown && grown[1] === height0, "an arrow drawn past the board's right edge grows the board to the right only", JSON.stringify({ before: [width0, height0], after: await board() }));
    at = await screen();
    await page.click("[data-tool='select']");
    await drag(at(95, 40), at(65, 40));
    const trimmed = await until(async () => {
      const [w] = await board();
      return w < grown?.[0] && w > width0 ? w : null;
    }, "the board to trim", 10000, { soft: true });
    await page.click("[data-action='save-annotation']");
    await page.waitForSelector(".annotation-editor[data-annotation-dirty='false']", { timeout: 60000 });
    const doc = await bridge.invoke("get_image_annotation_document", { sourceAssetFilePk: editedAsset });
    verify(!!trimmed && doc?.documentJson?.artboardWidth === trimmed && doc.documentJson.sourceLeft === 24,
      "moving the arrow back in trims the board to the image and the arrow plus the padding, as saved", JSON.stringify({ trimmed, board: await board(), doc: doc?.documentJson && { w: doc.documentJson.artboardWidth, h: doc.documentJson.artboardHeight, x: doc.documentJson.sourceLeft } }));

    await deleteFromList();
    const refusal = await until(async () => (await page.locator(".content-delete-confirm .content-delete-error").textContent().catch(() => null)) || null, "the refusal", 10000, { soft: true });
    const kept = await bridge.invoke("get_history_record", { recordId: editedImage }).catch(() => null);
    verify(refusal === "请先完成或关闭标注" && kept?.id === editedImage, "deleting from the image list an image open in the annotation editor is refused and the record stays",
      JSON.stringify({ refusal, kept: kept?.id ?? null }));
    await page.locator(".content-delete-confirm .content-delete-buttons button:not(.content-delete-ok)").dispatchEvent("click");
    await page.locator(".content-delete-confirm").waitFor({ state: "detached", timeout: 60000 });
    await page.click("[data-action='close-annotation']");
    await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });
    await deleteFromList();
    const gone = await until(async () => (await row.count()) === 0, "the row to leave", 15000, { soft: true });
    const after = await bridge.invoke("get_history_record", { recordId: editedImage }).then((r) => r ?? null, () => null);
    verify(gone && !after?.id, "once the editor closed the same delete goes through", JSON.stringify({ gone, after: after?.id ?? null }));
  }

  // ---- archived images handed to batch recognition ----
  {
    const archive = ".drawer-archive .archive-view";
    const archiveRows = () => page.$$eval(`${archive} .archive-row`, (rows) => rows.map((r) => r.dataset.recordId).sort());
    const openArchive = async () => {
      await openDrawer("archive", 4);
      await page.click(`${archive} .ant-segmented-item:first-child`);
      await until(async () => (await archiveRows()).includes(withText), "the archived images", 30000);
    };
    const select = async (ids) => {
      for (const id of ids) await page.locator(`${archive} .archive-row[data-record-id='${id}'] .archive-select`).click();
    };

    // Nothing to recognise among the selection.
    await loadPage();
    await openArchive();
    await select([withText]);
    await page.click(`${archive} .archive-recognize-selected`);
    const none = await until(async () => ((await messages()).includes("所选记录中没有待识别项") ? true : null), "the nothing-pending notice", 10000, { soft: true });
    verify(!!none && same(await archivedIds(), [...waiting, withText]), "a selection with nothing waiting for text says so and keeps the records archived", await messages());

    // A refused run (recognition switched off) keeps the records in the archive and in the list.
    await saveSettingsPatch(bridge.invoke, { ocr_enabled: false });
    await loadPage();
    await openArchive();
    await select(waiting);
    await page.click(`${archive} .archive-recognize-selected`);
    const refused = await until(async () => ((await messages()).includes("文字识别已关闭") ? true : null), "the refusal", 10000, { soft: true });
    const listed = await archiveRows();
    verify(!!refused && same(await archivedIds(), [...waiting, withText]) && waiting.every((id) => listed.includes(id)),
      "a refused recognition keeps the archived images in the archive and in its list", JSON.stringify({ messages: await messages(), archived: await archivedIds(), listed }));

    // An accepted run moves them into the active history, keeping them; the one with text stays archived.
    await saveSettingsPatch(bridge.invoke, { ocr_enabled: true });
    await loadPage();
    await openArchive();
    await select([...waiting, withText]);
    await page.click(`${archive} .archive-recognize-selected`);
    const moved = await until(async () => (same(await archivedIds(), [withText]) ? true : null), "the records to leave the archive", 30000, { soft: true });
    const left = await until(async () => ((await archiveRows()).every((id) => !waiting.includes(id)) ? true : null), "the rows to leave", 15000, { soft: true });
    const active = await Promise.all(waiting.map((id) => recordOf(id)));
    verify(!!moved && !!left && active.every((r) => r && !r.archiveMonth),
      "a started recognition moves the waiting archived images into the active history, never deleting them", JSON.stringify({ archived: await archivedIds(), rows: await archiveRows(), active }));
  }
} catch (error) {
  verify(false, "the drawer path checks ran to the end", String(error?.stack ?? error));
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

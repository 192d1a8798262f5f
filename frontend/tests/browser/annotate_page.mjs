// The annotation editor as users meet it, on a 480 × 250 image record seeded through the real
// commands, in headless Chromium through the loopback test bridge: "Annotate" in the record's
// menu and in the result tab, both reached by keyboard; an arrow's head where the drag ended; a
// callout whose label was not placed yet kept on a tool switch; Undo and Redo in place whatever
// the tool; a drawing inside the image saved at the image's own size and shown in the row's
// thumbnail; Shift+Tab from the focused row on to its preview's Annotate, the preview staying
// open. Prints one line per check.
//   usage: annotate_page.mjs URL
import { bridgeFromUrl, failureCount, launchChromium, makePng, saveSettingsPatch, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: annotate_page.mjs URL");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language: "en_US" });
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
const png = makePng(480, 250, (x, y) => ((x >> 4) % 2 === (y >> 4) % 2 ? [236, 240, 244] : [210, 218, 226]));
const saved = await bridge.invokeRaw("save_ocr_image_binary", png, { "x-ocr-filename": "annotate-size.png" });
const id = "annotate-size";
await bridge.invoke("create_history_record", {
  record: { id, timestamp: Date.now(), result: "a board to draw on", promptName: null, promptText: null, engine: "local", model: null, versions: [], imagePath: saved.path, imageAssetFilePk: saved.assetFilePk },
  captureId: null,
});

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
page.setDefaultTimeout(20000);
const shots = process.env.TESSMARK_SCREENSHOT_DIR;
const editorReady = ".annotation-editor[data-annotation-phase='ready']";
const objects = () => page.evaluate(() => Number(document.querySelector(".annotation-editor")?.dataset.annotationObjects ?? -1));

/** Where a point of the image (pixels of the source) is on the screen, and on the lower canvas. */
async function board() {
  return page.evaluate(() => {
    const upper = document.querySelector(".annotation-canvas .upper-canvas").getBoundingClientRect();
    const lower = document.querySelector(".annotation-canvas .lower-canvas");
    const [w, h] = document.querySelector(".annotation-editor").dataset.annotationBoard.split("x").map(Number);
    return { x: upper.x, y: upper.y, css: upper.width / w, px: lower.width / w, w, h };
  });
}
/** Drags on the board between two points given in board units. */
async function drag(from, to) {
  const b = await board();
  await page.mouse.move(b.x + from[0] * b.css, b.y + from[1] * b.css);
  await page.mouse.down();
  for (let i = 1; i <= 8; i += 1) await page.mouse.move(b.x + (from[0] + ((to[0] - from[0]) * i) / 8) * b.css, b.y + (from[1] + ((to[1] - from[1]) * i) / 8) * b.css);
  await page.mouse.up();
}
/** Painted red pixels in a square of `r` board units around a point. */
async function redAround(point, r) {
  const b = await board();
  return page.evaluate(({ cx, cy, rr }) => {
    const c = document.querySelector(".annotation-canvas .lower-canvas");
    const data = c.getContext("2d").getImageData(cx - rr, cy - rr, 2 * rr, 2 * rr).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] > 180 && data[i + 1] < 90 && data[i + 2] < 90) n += 1;
    return n;
  }, { cx: Math.round(point[0] * b.px), cy: Math.round(point[1] * b.px), rr: Math.round(r * b.px) });
}
const tool = (name) => page.click(`.annotation-toolbar [data-tool="${name}"]`);
const undoAt = () => page.locator("[data-action='undo-annotation']").boundingBox();

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === "en-US", "the English page", 20000);
  await page.click('[data-workspace-option="image"]');
  const row = page.locator(`[data-history-row][data-record-id="${id}"]`);
  await row.waitFor({ timeout: 60000 });

  // Red pixels of the row's thumbnail (the arrow drawn later is red); -1 while it has not loaded.
  const thumbRed = () =>
    row.locator("img.history-thumb").evaluate((img) => {
      if (!img.complete || !img.naturalWidth) return -1;
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const data = g.getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] > 180 && data[i + 1] < 90 && data[i + 2] < 90) n += 1;
      return n;
    }).catch(() => -1);
  await row.locator("img.history-thumb").waitFor({ timeout: 30000 });
  const redBefore = (await until(async () => { const n = await thumbRed(); return n >= 0 && { n }; }, "the row's thumbnail", 30000)).n;

  // ---- the record's menu, by keyboard: its button, Enter, the arrow keys to "Annotate", Enter ----
  await row.locator(".history-row-menu").focus();
  await page.keyboard.press("Enter");
  const menu = page.locator('.record-menu-popup:not(.ant-dropdown-hidden):not([class*="-leave"])');
  await until(async () => (await menu.count()) > 0, "the record menu");
  const offered = await menu.locator(".ant-dropdown-menu-item").allInnerTexts();
  let reached = false;
  const trail = [];
  for (let i = 0; i < 16 && !reached && offered.includes("Annotate"); i += 1) {
    await page.keyboard.press("ArrowDown");
    // The menu moves its active item a frame after the key.
    await new Promise((r) => setTimeout(r, 150));
    const now = await page.evaluate(() => {
      const active = document.querySelector(".record-menu-popup:not(.ant-dropdown-hidden) .ant-dropdown-menu-item-active") ?? document.activeElement?.closest?.(".ant-dropdown-menu-item");
      return active?.textContent?.trim() ?? `${document.activeElement?.tagName}.${document.activeElement?.className}`;
    });
    trail.push(now);
    reached = now === "Annotate";
  }
  if (reached) await page.keyboard.press("Enter");
  else await page.keyboard.press("Escape");
  const opened = await until(async () => (await page.locator(editorReady).count()) > 0, "the editor from the menu", 60000, { soft: true });
  verify(opened, "Annotate in the record's menu opens the editor, reached by keyboard", `${offered.join(" | ")} / ${trail.join(" > ")}`);
  if (!opened) throw new Error("the editor did not open");
  await page.locator(".annotation-canvas .upper-canvas").waitFor({ timeout: 30000 });
  const b = await board();
  const left = (b.w - 480) / 2, top = (b.h - 250) / 2;

  // ---- Undo and Redo stay where they are whatever the tool ----
  await tool("select");
  const places = [];
  for (const name of ["select", "callout", "mosaic", "letter", "arrow"]) {
    await tool(name);
    places.push(await undoAt());
  }
  verify(places.every((p) => p && Math.abs(p.x - places[0].x) < 1 && Math.abs(p.y - places[0].y) < 1), "Undo stays in place whichever tool is chosen", JSON.stringify(places));

  // ---- an arrow points where the drag ended ----
  const from = [left + 80, top + 125], to = [left + 380, top + 125];
  await drag(from, to);
  await until(async () => (await objects()) === 1, "the arrow on the board", 10000, { soft: true });
  const atHead = await redAround(to, 14), atTail = await redAround(from, 14);
  verify(atHead > 2 * atTail && atTail > 0, "the arrow's head is drawn where the drag ended", JSON.stringify({ atHead, atTail }));
  if (shots) await page.screenshot({ path: `${shots}/annotate-arrow.png` });

  // ---- a callout whose label was not placed yet survives a tool switch ----
  await tool("callout");
  await drag([left + 300, top + 40], [left + 420, top + 90]);
  await until(async () => (await objects()) === 2, "the callout's shape on the board", 10000, { soft: true });
  await tool("select");
  await new Promise((r) => setTimeout(r, 300));
  const kept = await objects();
  const shapeInk = await redAround([left + 300, top + 65], 6);
  verify(kept === 2 && shapeInk > 0, "a callout's shape drawn before a tool switch stays on the board", JSON.stringify({ kept, shapeInk }));

  // ---- a drawing inside the image saves at the image's size ----
  await page.click("[data-action='save-annotation']");
  await page.waitForSelector(".annotation-editor[data-annotation-dirty='false']", { timeout: 60000 });
  const doc = await bridge.invoke("get_image_annotation_document", { sourceAssetFilePk: saved.assetFilePk });
  verify(doc?.outputWidth === 480 && doc?.outputHeight === 250, "an annotation inside a 480 × 250 image saves as 480 × 250", JSON.stringify({ w: doc?.outputWidth, h: doc?.outputHeight }));
  await page.click("[data-action='close-annotation']");
  await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });

  // ---- the row's thumbnail shows the annotated image once it is saved ----
  const annotatedThumb = await until(async () => (await thumbRed()) > 0, "the annotated thumbnail", 15000, { soft: true });
  verify(annotatedThumb && redBefore === 0, "the row's thumbnail shows the annotation once it is saved", JSON.stringify({ redBefore, after: await thumbRed() }));

  // ---- Shift+Tab from the focused row walks to its preview, which stays, and on to its Annotate ----
  await row.focus();
  const overlay = page.locator(`.record-preview-overlay[data-preview-id="${id}"]`);
  const previewed = await until(async () => (await overlay.count()) > 0, "the row's preview", 10000, { soft: true });
  const walk = [];
  let inside = false, onAnnotate = false, closedOnTheWay = false;
  for (let i = 0; i < 60 && previewed && !onAnnotate; i += 1) {
    await page.keyboard.press("Shift+Tab");
    await new Promise((r) => setTimeout(r, 350));
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      return { inside: !!a?.closest(".record-preview-overlay"), annotate: a?.getAttribute("data-action") === "annotate" && !!a.closest(".record-preview-overlay"), name: `${a?.tagName}.${String(a?.className).slice(0, 30)}` };
    });
    walk.push(at.name);
    if ((await overlay.count()) === 0) {
      closedOnTheWay = true;
      break;
    }
    inside ||= at.inside;
    onAnnotate = at.annotate;
  }
  verify(previewed && inside && onAnnotate && !closedOnTheWay, "Shift+Tab from a row reaches its preview and the preview's Annotate without closing it", walk.join(" > "));
  if (onAnnotate) {
    await page.keyboard.press("Enter");
    const fromPreview = await until(async () => (await page.locator(editorReady).count()) > 0, "the editor from the preview", 30000, { soft: true });
    verify(fromPreview, "Enter on the preview's Annotate opens the editor");
    if (fromPreview) {
      await page.click("[data-action='close-annotation']");
      await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });
    }
  }
  await page.keyboard.press("Escape");

  // ---- the result tab offers Annotate too, by keyboard ----
  await row.click();
  const button = page.locator(".history-record-header [data-action='annotate']");
  const there = await until(async () => (await button.count()) > 0, "Annotate in the result tab", 15000, { soft: true });
  if (there) {
    await button.focus();
    await page.keyboard.press("Enter");
  }
  const again = await until(async () => (await page.locator(editorReady).count()) > 0, "the editor from the result tab", 30000, { soft: true });
  verify(there && again, "Annotate in the result tab opens the editor by keyboard");
  if (again) {
    await page.click("[data-action='close-annotation']");
    await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });
  }
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

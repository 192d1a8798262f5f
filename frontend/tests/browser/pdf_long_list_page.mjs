// A long PDF in the workspace, in headless Chromium through the loopback test bridge on the real
// back end: the page list of a 300-page project draws only the rows in view and shows page 250
// once scrolled there; dragging over rows checks the range without moving to another page; a
// page whose render fails (the project's stored copy taken away) offers a retry that shows the
// page once the copy is back; an unsaved edit holds back a move of the data directory. Prints
// one line per check.
import { readdirSync, readFileSync, renameSync, statSync } from "node:fs";
import { join } from "node:path";
import { importPdf, openWorkspace, pageShown, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, until, verify } from "./seed.mjs";

const [url, pdfPath] = process.argv.slice(2);
if (!url || !pdfPath) {
  console.error("usage: pdf_long_list_page.mjs URL PDF");
  process.exit(2);
}

/** Files under `dir` with the bytes of `wanted`. */
function copiesOf(dir, wanted) {
  const bytes = readFileSync(wanted);
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name))
    .filter((file) => statSync(file).size === bytes.length && readFileSync(file).equals(bytes));
}

const bridge = bridgeFromUrl(url);
await runInPage(async (page) => {
  await openWorkspace(page, url);
  await importPdf(page, pdfPath);
  await page.waitForSelector(".pdf-page-list[data-rows='300'] .pdf-page-item", { timeout: 120000 });
  const shown = (n) => pageShown(page, n);
  await until(() => shown(0), "page 1 shown", 60000);

  const rowPages = () => page.$$eval(".pdf-page-item", (rows) => rows.map((r) => Number(r.getAttribute("data-page"))));
  const inView = (n) =>
    page.evaluate((at) => {
      const row = document.querySelector(`.pdf-page-item[data-page='${at}']`);
      const list = document.querySelector(".pdf-page-list");
      if (!row || !list) return false;
      const r = row.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
    }, n);
  const first = await rowPages();
  verify(first.length >= 5 && first.length <= 60 && first.includes(0) && !first.includes(249),
    "the 300-page list draws only the rows near the view", JSON.stringify(first));

  // Scroll the list so that page 250's row comes into view; the drawn rows stay few.
  await page.$eval(".pdf-page-list", (list) => (list.scrollTop = (list.scrollHeight * 247) / 300));
  const reached = await until(() => inView(249), "page 250's row in view", 30000, { soft: true });
  const later = await rowPages();
  await page.click(".pdf-page-item[data-page='249'] > span:not(.pdf-thumb)");
  const opened = await until(() => shown(249), "page 250 shown", 60000, { soft: true });
  verify(reached && opened && later.length <= 60 && !later.includes(0) && (await page.textContent(".pdf-page-label"))?.trim() === "250 / 300",
    "scrolling to page 250 shows its row, and clicking it shows the page", JSON.stringify(later));

  // Drag over rows 2 to 5 (pages 1-4), then over 7 to 8: the second range joins the first.
  await page.$eval(".pdf-page-list", (list) => (list.scrollTop = 0));
  await until(() => inView(8), "the first rows in view", 30000);
  const centre = async (n, part = "") => {
    const box = await page.locator(`.pdf-page-item[data-page='${n}'] ${part}`.trim()).boundingBox();
    return { x: box.x + box.width * (part ? 0.5 : 0.6), y: box.y + box.height / 2 };
  };
  const checkedPages = () => page.$$eval(".pdf-page-item", (rows) =>
    rows.filter((r) => r.querySelector(".ant-checkbox-wrapper-checked")).map((r) => Number(r.getAttribute("data-page"))));
  const drag = async (from, to, grip = "") => {
    const a = await centre(from, grip);
    const b = await centre(to);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(a.x, a.y + 3);
    const beforeThreshold = await checkedPages();
    await page.mouse.move(b.x, b.y, { steps: 8 });
    await page.mouse.up();
    return beforeThreshold;
  };
  // The first drag starts on a thumbnail: pressing a picture must not begin the picture's own drag.
  await until(async () => (await page.$(".pdf-page-item[data-page='1'] .pdf-thumb img")) !== null, "the thumbnail of page 2", 60000, { soft: true });
  const early = await drag(1, 4, ".pdf-thumb");
  const firstRange = await until(async () => JSON.stringify(await checkedPages()) === "[1,2,3,4]", "pages 1-4 checked", 10000, { soft: true });
  await drag(7, 6);
  const both = await until(async () => JSON.stringify(await checkedPages()) === "[1,2,3,4,6,7]", "pages 6-7 added", 10000, { soft: true });
  const count = await page.textContent(".pdf-checked-count");
  verify(early.length === 0 && firstRange && both && (count ?? "").includes("6") && (await page.textContent(".pdf-page-label"))?.trim() === "250 / 300",
    "dragging over rows checks the range, adds to what was checked and does not change the page", `${JSON.stringify(await checkedPages())} ${count}`);

  // The render reads the project's stored copy: without it, page 6 (never rendered) fails.
  const dataDir = await bridge.invoke("get_config_dir");
  const [stored] = copiesOf(dataDir, pdfPath);
  renameSync(stored, `${stored}.away`);
  await page.click(".pdf-page-item[data-page='5'] > span:not(.pdf-thumb)");
  const failed = await until(async () => (await page.$(".pdf-render-failed .pdf-render-retry")) !== null, "the retry button", 60000, { soft: true });
  const noImage = !(await shown(5));
  renameSync(`${stored}.away`, stored);
  await page.click(".pdf-render-retry");
  const mended = await until(() => shown(5), "page 6 shown after the retry", 60000, { soft: true });
  verify(!!stored && failed && noImage && mended && (await page.$(".pdf-render-retry")) === null,
    "a page whose render fails offers a retry that shows it once the stored copy is back", String(stored));

  // An unsaved page edit holds back a move of the data directory; without it the move asks.
  const settingsShown = () => page.locator(".dialog-settings [data-settings-nav='data']").isVisible();
  const openStorage = async () => {
    if (!(await settingsShown())) await page.click(".topbar [data-topbar-action=settings]");
    await page.click(".dialog-settings [data-settings-nav='data']");
    await page.locator(".settings-subtabs .ant-segmented-item").nth(4).click();
    await page.waitForSelector("[data-data-panel='storage']", { timeout: 60000 });
    await page.fill("[data-storage-target] input, input[data-storage-target]", `${dataDir}-moved`);
    await page.click("[data-storage-move]");
  };
  await page.click(".pdf-edit");
  await page.fill(".pdf-draft", "long page 6 edited");
  await openStorage();
  await page.waitForSelector("[data-storage-message]", { timeout: 60000 });
  const refusal = await page.textContent("[data-storage-message]");
  const askedWhileBusy = await page.locator("[data-storage-confirm]").isVisible();
  await page.keyboard.press("Escape");
  await until(async () => !(await settingsShown()), "the settings closed", 10000, { soft: true });
  const draftKept = (await page.inputValue(".pdf-draft").catch(() => "")) === "long page 6 edited";
  await page.click(".pdf-edit-cancel");
  await openStorage();
  const asked = await until(() => page.locator("[data-storage-confirm]").isVisible(), "the move confirmation", 30000, { soft: true });
  verify(/再更改数据目录|before moving the data folder/.test(refusal ?? "") && !askedWhileBusy && draftKept && asked && (await bridge.invoke("get_config_dir")) === dataDir,
    "an unsaved page edit refuses a data-directory move, which asks once the edit is gone", `${refusal} ${askedWhileBusy} ${draftKept} ${asked}`);
});

// The PDF workspace in headless Chromium through the loopback test bridge, on the real back
// end: a PDF (text pages and one scanned page) opens from the workspace, the pages are
// listed with thumbnails and paged through, the scanned page is recognised with the local
// engine, its text edited into a new version, and a word found and replaced across pages.
// Prints one line per check.
import { importPdf, openWorkspace, pageShown, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, until, verify } from "./seed.mjs";

const [url, pdfPath] = process.argv.slice(2);
if (!url || !pdfPath) {
  console.error("usage: pdf_workspace_page.mjs URL PDF");
  process.exit(2);
}

const bridge = bridgeFromUrl(url);
await runInPage(async (page) => {
  await openWorkspace(page, url);
  await importPdf(page, pdfPath);
  await until(async () => (await page.$$(".pdf-page-item")).length === 3, "the page list", 60000);
  const projectId = (await bridge.invoke("pdf_list_projects"))[0]?.project_id;
  verify(typeof projectId === "string", "the PDF opens from the workspace as a project with its three pages listed");

  const shown = (n) => pageShown(page, n);
  await until(() => shown(0), "page 1 shown", 60000);
  const thumbs = await until(async () => (await page.$$(".pdf-thumb img")).length >= 1, "a thumbnail", 60000, { soft: true });
  verify(thumbs, "the first page is shown and the page list carries thumbnails");
  await page.click(".pdf-next");
  const paged = await until(() => shown(1), "page 2 shown", 60000, { soft: true });
  verify(paged && (await page.textContent(".pdf-page-label"))?.trim() === "2 / 3", "paging forward shows the next page");

  // The scanned page has no text until it is recognised.
  await page.click(".pdf-recognise");
  const recognised = await until(
    async () => ((await page.textContent(".pdf-page-text[data-page='1']").catch(() => "")) ?? "").includes("Invoice total"),
    "the recognised text", 120000, { soft: true },
  );
  const stored = await bridge.invoke("pdf_load_page_text", { projectId, pageIndex: 1 });
  verify(recognised && typeof stored === "string" && stored.includes("Invoice total"), "recognising the scanned page shows and stores its text", String(stored));

  await page.click(".pdf-edit");
  await page.fill(".pdf-draft", "Invoice total harbor corrected");
  await page.click(".pdf-save");
  await until(async () => (await page.textContent(".pdf-page-text[data-page='1']").catch(() => "")) === "Invoice total harbor corrected", "the edited text", 30000, { soft: true });
  const versions = await bridge.invoke("pdf_get_page_versions", { projectId, pageIndex: 1 });
  verify(versions.length === 2 && versions[0].source === "edit" && versions[0].is_current && versions[1].source === "ocr",
    "editing the page saves its text as a new current version", JSON.stringify(versions.map((v) => v.source)));

  await bridge.invoke("pdf_set_page_text", { projectId, pageIndex: 2, text: "harbor lights\nthe harbor", source: "edit", promptName: null });
  await page.fill(".pdf-find-input", "harbor");
  await page.click(".pdf-find-button");
  await until(async () => (await page.$$(".pdf-find-result")).length === 2, "two result pages", 30000, { soft: true });
  const results = await page.$$eval(".pdf-find-result", (els) => els.map((el) => `${el.dataset.page}:${el.dataset.count}`));
  const marks = await page.$$eval(".pdf-find-result mark", (els) => els.map((el) => el.textContent));
  verify(results.join(",") === "1:1,2:2" && marks.length === 3 && marks.every((m) => m === "harbor"),
    "searching finds the word on every page with its count and highlights it", results.join(","));

  await page.fill(".pdf-replace-input", "port");
  await page.click(".pdf-replace-all");
  const replaced = await until(async () => (await bridge.invoke("pdf_find_all", { projectId, query: "port" })).length === 2, "the replacement", 30000, { soft: true });
  const page2 = await bridge.invoke("pdf_get_page_versions", { projectId, pageIndex: 2 });
  await until(async () => (await page.textContent(".pdf-page-text[data-page='1']").catch(() => "")) === "Invoice total port corrected", "the replaced text shown", 30000, { soft: true });
  verify(replaced && page2[0].source === "replace" && page2.length === 2 && (await page.textContent(".pdf-page-text[data-page='1']")) === "Invoice total port corrected",
    "replace all changes every page, keeps versions and shows the new text");
});

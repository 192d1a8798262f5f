// The PDF workspace in headless Chromium through the loopback test bridge, on the real back
// end: a PDF (text pages and one scanned page) opens from the workspace, the pages are
// listed with thumbnails and paged through, the scanned page is recognised with the local
// engine and exported searchable with its line over the picture's line, its text edited into
// a new version (the export's layer then from the top), and a word found and replaced across pages.
// Prints one line per check.
import { execFileSync } from "node:child_process";
import path from "node:path";
import { importPdf, openWorkspace, pageShown, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, until, verify } from "./seed.mjs";

const [url, pdfPath] = process.argv.slice(2);
if (!url || !pdfPath) {
  console.error("usage: pdf_workspace_page.mjs URL PDF");
  process.exit(2);
}

const bridge = bridgeFromUrl(url);

/** The searchable export of the scanned page: its text layer's words with their boxes (points, from the top). */
async function exportedWords(name) {
  const out = path.join(path.dirname(pdfPath), name);
  const options = { format: "pdf_searchable", out_path: out, range: "custom", custom_pages: [1], page_number: "none" };
  await bridge.invoke("pdf_export", { requestId: name, projectId: (await bridge.invoke("pdf_list_projects"))[0].project_id, options, onProgress: "progress" });
  const html = execFileSync("pdftotext", ["-bbox", out, "-"], { encoding: "utf8" });
  return [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({
    x0: Number(m[1]), y0: Number(m[2]), x1: Number(m[3]), y1: Number(m[4]), text: m[5],
  }));
}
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

  // The picture's line starts 50 points in and 43 points down, its glyphs about 20 points high.
  const placed = await exportedWords("placed.pdf");
  const first = placed[0];
  verify(placed.map((w) => w.text).join(" ") === String(stored).split(/\s+/).filter(Boolean).join(" ") &&
    first && first.x0 > 44 && first.x0 < 58 && first.y0 > 36 && first.y1 < 76,
    "the searchable export lays the recognised line over its line on the page", JSON.stringify(placed.slice(0, 2)));

  await page.click(".pdf-edit");
  await page.fill(".pdf-draft", "Invoice total harbor corrected");
  await page.click(".pdf-save");
  await until(async () => (await page.textContent(".pdf-page-text[data-page='1']").catch(() => "")) === "Invoice total harbor corrected", "the edited text", 30000, { soft: true });
  const versions = await bridge.invoke("pdf_get_page_versions", { projectId, pageIndex: 1 });
  verify(versions.length === 2 && versions[0].source === "edit" && versions[0].is_current && versions[1].source === "ocr",
    "editing the page saves its text as a new current version", JSON.stringify(versions.map((v) => v.source)));
  const edited = await exportedWords("edited.pdf");
  verify(edited.map((w) => w.text).join(" ") === "Invoice total harbor corrected" && edited[0].x0 < 1 && edited[0].y0 < 20,
    "the edited page's text is laid from the top of the page as before", JSON.stringify(edited.slice(0, 2)));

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

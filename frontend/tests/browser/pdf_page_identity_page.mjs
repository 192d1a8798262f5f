// A PDF page's text stays with its page, in headless Chromium through the loopback test bridge
// on the real back end and the local OCR engine, in the language given: "Recognise all" on a
// five-page scan, followed to its end, leaves every page showing and keeping its own text; Edit
// and Save on the last page store into that page only; a save made from a text the page no
// longer has is refused and the edit stays; the find summary counts in the language's words. At
// the smallest window size the toolbars keep their height during the batch and a find's count
// comes into view.
// Prints one line per check.
import { importPdf, openWorkspace, pageShown, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, saveSettingsPatch, until, verify } from "./seed.mjs";

const [url, pdfPath, language] = process.argv.slice(2);
if (!url || !pdfPath || !language) {
  console.error("usage: pdf_page_identity_page.mjs URL PDF LANGUAGE");
  process.exit(2);
}
const zh = language === "zh_CN";
const L = (zhText, enText) => (zh ? zhText : enText);
// The word that only page n (from 0) carries.
const WORDS = ["north", "south", "east", "west", "centre"];

const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language });
await runInPage(async (page) => {
  // The smallest window the application allows.
  await page.setViewportSize({ width: 900, height: 550 });
  await openWorkspace(page, url, () =>
    until(async () => (await page.evaluate(() => document.documentElement.lang)) === (zh ? "zh-CN" : "en-US"), "the language", 30000));
  await importPdf(page, pdfPath);
  await until(async () => (await page.$$(".pdf-page-item")).length === 5, "the page list", 60000);
  const projectId = (await bridge.invoke("pdf_list_projects"))[0]?.project_id;
  const stored = (n) => bridge.invoke("pdf_load_page_text", { projectId, pageIndex: n });
  // What the preview and the text pane show now.
  const shown = () => page.evaluate(() => {
    const pane = document.querySelector(".pdf-page-text");
    return {
      label: document.querySelector(".pdf-page-label")?.textContent?.trim() ?? "",
      image: document.querySelector(".pdf-page-image")?.dataset.page ?? null,
      pane: pane?.dataset.page ?? null,
      loaded: pane?.dataset.loaded === "true",
      text: pane?.textContent ?? "",
    };
  });
  // A shown text that carries another page's word is the fault.
  const foreign = (s) => WORDS.some((w, i) => String(i) !== s.pane && s.text.includes(w));

  // The batch over every page, followed page by page; the pane is watched all along.
  await page.click(".pdf-recognise-batch");
  const seen = [];
  const bars = new Set();
  const finished = await until(async () => {
    seen.push(await shown());
    // The toolbar and the batch's bar, while the batch runs.
    const bar = await page.evaluate(() => {
      const batch = document.querySelector(".pdf-batch");
      if (!batch || batch.dataset.finished === "true") return null;
      const height = (e) => Math.round(e?.getBoundingClientRect().height ?? 0);
      return `${height(document.querySelector(".pdf-toolbar"))}+${height(batch)}`;
    });
    if (bar) bars.add(bar);
    return (await page.getAttribute(".pdf-batch", "data-finished").catch(() => "")) === "true";
  }, "the batch end", 400000, { soft: true, every: 250 });
  const wrongWhileFollowing = seen.filter((s) => foreign(s) || (s.image !== null && s.pane !== null && s.image !== s.pane));
  const texts = await Promise.all([0, 1, 2, 3, 4].map(stored));
  verify(finished && texts.every((t, i) => String(t).includes(WORDS[i]) && WORDS.every((w, j) => j === i || !String(t).includes(w))),
    "the batch recognises each page into its own text", JSON.stringify(texts));
  verify(bars.size === 1, "the toolbar and the batch's bar keep their height while the batch runs", JSON.stringify([...bars]));
  verify(wrongWhileFollowing.length === 0, "while the batch is followed the pane shows only the text of the page whose image is shown",
    JSON.stringify(wrongWhileFollowing.slice(0, 3)));

  // The view ends on the last page, showing that page's image and text.
  const last = await until(async () => {
    const s = await shown();
    return s.label === "5 / 5" && s.loaded && s.pane === "4" && s.text === texts[4] && (await pageShown(page, 4)) && s;
  }, "the last page's own text", 30000, { soft: true });
  verify(!!last, "after the batch the last page shows its own image and text", JSON.stringify(await shown()));

  // Every page, when chosen, shows its own text.
  const mismatched = [];
  for (const n of [2, 0, 3, 1, 4]) {
    await page.click(`.pdf-page-item[data-page='${n}']`);
    const ok = await until(async () => {
      const s = await shown();
      return s.pane === String(n) && s.loaded && s.text === texts[n] && !foreign(s);
    }, `page ${n + 1}`, 30000, { soft: true });
    if (!ok) mismatched.push({ n, shown: await shown() });
  }
  verify(mismatched.length === 0, "each page chosen shows its own text", JSON.stringify(mismatched));

  // Edit and Save on the last page store into that page only.
  await page.click(".pdf-edit");
  const startedFrom = await page.inputValue(".pdf-draft");
  await page.fill(".pdf-draft", "ledger centre corrected by hand");
  await page.click(".pdf-save");
  const saved = await until(async () => (await stored(4)) === "ledger centre corrected by hand", "the saved edit", 30000, { soft: true });
  const others = await Promise.all([0, 1, 2, 3].map(stored));
  const paneAfterSave = await until(async () => {
    const s = await shown();
    return s.pane === "4" && s.text === "ledger centre corrected by hand";
  }, "the saved text shown", 20000, { soft: true });
  verify(startedFrom === texts[4] && saved && paneAfterSave && others.every((t, i) => t === texts[i]),
    "Edit and Save on the last page store its text there and every other page keeps its own", JSON.stringify({ startedFrom, others }));

  // A save made from a text the page no longer has is refused; the edit stays open.
  await page.click(".pdf-edit");
  await bridge.invoke("pdf_set_page_text", { projectId, pageIndex: 4, text: "changed elsewhere", source: "edit", promptName: null });
  await page.fill(".pdf-draft", "typed over a stale text");
  await page.click(".pdf-save");
  const staleText = L("编辑期间第 5 页的文字已被更新，本次修改未保存。", "Page 5 got another text while you were editing, so your edit was not saved.");
  const refused = await until(async () => (await page.evaluate(() => document.body.innerText)).includes(staleText), "the refusal", 20000, { soft: true });
  const keptDraft = await page.inputValue(".pdf-draft").catch(() => "");
  const afterRefusal = await stored(4);
  await page.click(".pdf-edit-cancel");
  const currentShown = await until(async () => (await shown()).text === "changed elsewhere", "the current text", 20000, { soft: true });
  verify(refused && keptDraft === "typed over a stale text" && afterRefusal === "changed elsewhere" && currentShown,
    "a save made from a text the page no longer has is refused and keeps the edit", JSON.stringify({ keptDraft, afterRefusal }));

  // The find summary counts pages and matches in the language's words.
  // The summary shown once the results of `query` are in (the pages they name), or the last one
  // seen. The list and the summary are read in one go: read apart, the list could already be
  // the new one while the summary read a moment before was still the last search's.
  const summaryFor = async (query, pages) => {
    await page.fill(".pdf-find-input", query);
    await page.click(".pdf-find-button");
    let summary = "";
    await until(async () => {
      const shown = await page.evaluate(() => ({
        results: document.querySelectorAll(".pdf-find-result").length,
        summary: document.querySelector(".pdf-find-summary")?.textContent ?? "",
      }));
      summary = shown.summary;
      return shown.results === pages && summary;
    }, `the summary of ${query}`, 60000, { soft: true });
    return summary;
  };
  // A long page text puts the find box below the fold of the text column.
  const longText = ["changed elsewhere", ...Array.from({ length: 40 }, (_, i) => `filler row ${i + 1}`)].join("\n");
  await bridge.invoke("pdf_set_page_text", { projectId, pageIndex: 4, text: longText, source: "edit", promptName: null });
  await page.click(".pdf-page-item[data-page='3']");
  await until(async () => (await shown()).pane === "3", "page 4", 20000, { soft: true });
  await page.click(".pdf-page-item[data-page='4']");
  await until(async () => (await shown()).text === longText, "the long text", 20000, { soft: true });
  const one = await summaryFor("elsewhere", 1);
  // At this size the count is in view once the results are in.
  const summaryBox = await page.evaluate(() => {
    const summary = document.querySelector(".pdf-find-summary")?.getBoundingClientRect();
    const column = document.querySelector(".pdf-text")?.getBoundingClientRect();
    return summary && column ? { top: summary.top, bottom: summary.bottom, columnTop: column.top, columnBottom: column.bottom, height: innerHeight } : null;
  });
  if (process.env.TESSMARK_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.TESSMARK_SCREENSHOT_DIR}/pdf-find-${language}.png` });
  verify(!!summaryBox && summaryBox.top >= summaryBox.columnTop && summaryBox.bottom <= Math.min(summaryBox.columnBottom, summaryBox.height),
    "after a find at 900 × 550 its count is in view", JSON.stringify(summaryBox));
  const four = await summaryFor("ledger", 4);
  if (process.env.TESSMARK_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.TESSMARK_SCREENSHOT_DIR}/pdf-page-identity-${language}.png` });
  verify(one === L("共 1 页 1 处", "1 match on 1 page") && four === L("共 4 页 4 处", "4 matches on 4 pages"),
    "the find summary reads one match on one page and four on four", `${one} | ${four}`);
});

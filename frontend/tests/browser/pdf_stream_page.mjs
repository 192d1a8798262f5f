// The text a model server streams while a batch recognises a page shows in that page's pane
// only, in headless Chromium through the loopback test bridge, on the real back end and a
// stand-in Ollama (its address given) that holds its answer after the first piece until it is
// released. Prints one line per check.
import { importPdf, openWorkspace, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, saveSettingsPatch, until, verify } from "./seed.mjs";

const [url, pdfPath, host] = process.argv.slice(2);
if (!url || !pdfPath || !host) {
  console.error("usage: pdf_stream_page.mjs URL PDF OLLAMA_HOST");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language: "en_US", ocr_engine: "ollama", ollama_host: host, selected_model: "glm-ocr:latest" });
await runInPage(async (page) => {
  await openWorkspace(page, url);
  await importPdf(page, pdfPath);
  await until(async () => (await page.$$(".pdf-page-item")).length === 2, "the page list", 60000);
  const projectId = (await bridge.invoke("pdf_list_projects"))[0]?.project_id;
  // Until the model server's status is in, the batch may be refused as offline: try again as a user would.
  await until(async () => {
    if (await page.$(".pdf-batch")) return true;
    await page.click(".pdf-recognise-batch");
    await page.waitForSelector(".pdf-batch", { timeout: 3000 }).catch(() => {});
    return !!(await page.$(".pdf-batch"));
  }, "the batch start", 90000, { soft: true });
  // The first page streams its first piece and is held there.
  const streaming = await until(async () => page.evaluate(() => {
    const pane = document.querySelector(".pdf-page-text[data-streaming='true']");
    return pane && pane.textContent.includes("streamed part one") && { pane: pane.dataset.page, label: document.querySelector(".pdf-page-label")?.textContent?.trim() };
  }), "the streamed text", 120000, { soft: true });
  // Another page shown meanwhile shows none of it.
  await page.click(".pdf-page-item[data-page='1']");
  const elsewhere = await until(async () => page.evaluate(() => {
    const pane = document.querySelector(".pdf-page-text");
    return pane?.dataset.page === "1" && !pane.textContent.includes("streamed") && pane.dataset.streaming === "false";
  }), "page 2 without the stream", 20000, { soft: true });
  await page.click(".pdf-page-item[data-page='0']");
  await until(async () => (await page.textContent(".pdf-page-label"))?.trim() === "1 / 2", "page 1", 20000, { soft: true });
  await fetch(`${host}/release`);
  const saved = await until(async () => String(await bridge.invoke("pdf_load_page_text", { projectId, pageIndex: 0 })).includes("and the rest"), "the saved text", 120000, { soft: true });
  const final = await until(async () => page.evaluate(() => {
    const pane = document.querySelector(".pdf-page-text[data-page='0']");
    return pane && pane.dataset.streaming === "false" && pane.textContent.includes("streamed part one and the rest") && pane.textContent;
  }), "the saved text shown", 60000, { soft: true });
  verify(streaming?.pane === "0" && streaming?.label === "1 / 2", "the text streamed for the page in progress shows in its pane",
    JSON.stringify(streaming) + " " + (await page.evaluate(() => document.body.innerText)).slice(0, 600));
  verify(elsewhere, "another page shown meanwhile shows none of the stream");
  verify(saved && final, "once saved the page shows its saved text", String(final));
  await page.click(".pdf-batch-cancel").catch(() => {});
});

// The PDF workspace's batch and project tools in headless Chromium through the loopback test
// bridge, on the real back end and the local OCR engine, in the language given: pages chosen
// by an expression are recognised as a batch that is paused and resumed; leaving an edited
// page asks first; a replacement runs on the chosen result pages only; the project manager
// finds and deletes the project. No catalogue key shows raw. Prints one line per check.
import { importPdf, openWorkspace, runInPage } from "./pdf_workspace.mjs";
import { bridgeFromUrl, saveSettingsPatch, until, verify } from "./seed.mjs";

const [url, pdfPath, language] = process.argv.slice(2);
if (!url || !pdfPath || !language) {
  console.error("usage: pdf_workspace_batch_page.mjs URL PDF LANGUAGE");
  process.exit(2);
}
const zh = language === "zh_CN";
const L = (zhText, enText) => (zh ? zhText : enText);

const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language });
const rawKeys = [];
await runInPage(async (page) => {
  const noteRawKeys = async () => {
    const text = await page.evaluate(() => document.body.innerText);
    for (const m of text.matchAll(/\b(pdf|ocr|msg)_[a-z0-9_]+\b/g)) rawKeys.push(m[0]);
  };
  await openWorkspace(page, url, () =>
    until(async () => (await page.evaluate(() => document.documentElement.lang)) === (zh ? "zh-CN" : "en-US"), "the language", 30000));
  await importPdf(page, pdfPath);
  await until(async () => (await page.$$(".pdf-page-item")).length === 4, "the page list", 60000);
  const projectId = (await bridge.invoke("pdf_list_projects"))[0]?.project_id;
  const stored = (n) => bridge.invoke("pdf_load_page_text", { projectId, pageIndex: n });
  await noteRawKeys();

  // Pages 2-4 are scanned; the expression checks them, the context menu names them.
  await page.fill(".pdf-select-expression", "0,2-4,9");
  await page.press(".pdf-select-expression", "Enter");
  await until(async () => (await page.$$(".pdf-page-check.ant-checkbox-wrapper-checked")).length === 3, "three checked", 10000, { soft: true });
  await page.click(".pdf-page-item[data-page='2']", { button: "right" });
  await page.waitForSelector(".pdf-page-menu", { timeout: 60000 });
  const menu = await page.textContent(".pdf-page-menu");
  await noteRawKeys();
  await page.keyboard.press("Escape");
  verify((menu ?? "").includes(L("已选 3 页", "3 pages chosen")) && (menu ?? "").includes(L("识别未完成页 (3)", "Recognize pages not done (3)")),
    "the expression checks the scanned pages and the page menu acts on them", menu ?? "");

  // Batch: pause as soon as it starts, so it stops after the page in progress.
  await page.click(".pdf-recognise-batch");
  await page.waitForSelector(".pdf-batch-pause", { timeout: 60000 });
  await page.click(".pdf-batch-pause");
  const paused = await until(async () => (await page.getAttribute(".pdf-batch", "data-pause").catch(() => "")) === "paused", "the pause", 180000, { soft: true });
  const states = await bridge.invoke("pdf_get_pages_state", { projectId });
  const doneWhilePaused = [1, 2, 3].filter((p) => states[String(p)]?.status === "done").length;
  const progress = await page.textContent(".pdf-batch-progress");
  const status = await page.textContent(".pdf-batch-status");
  await noteRawKeys();
  verify(paused && doneWhilePaused >= 1 && doneWhilePaused < 3 && (progress ?? "").includes(`${doneWhilePaused}/3`) &&
    (status ?? "").includes(L(`已暂停 · ${doneWhilePaused}/3 页`, `Paused · ${doneWhilePaused}/3 pages`)),
    "pausing the batch stops it after the page in progress", `${doneWhilePaused} ${progress} ${status}`);
  await page.click(".pdf-batch-pause");
  const finished = await until(async () => (await page.getAttribute(".pdf-batch", "data-finished").catch(() => "")) === "true", "the batch end", 300000, { soft: true });
  const texts = [await stored(1), await stored(2), await stored(3)];
  const summary = await page.textContent(".pdf-batch-status");
  verify(finished && ["north", "south", "east"].every((w, i) => String(texts[i]).includes(w)) && (summary ?? "").includes(L("识别完成（3 成功，0 失败）", "Recognition finished (3 succeeded, 0 failed)")),
    "resuming recognises the remaining pages and the batch reports its result", `${summary} ${JSON.stringify(texts)}`);

  // Leaving an edited page asks: keep editing, discard, save.
  const shownPage = (n) => until(async () => (await page.textContent(".pdf-page-label"))?.trim() === `${n} / 4`, `page ${n}`, 30000, { soft: true });
  const textShown = (n) => until(async () => ((await page.textContent(`.pdf-page-text[data-page='${n}']`).catch(() => "")) ?? "").length > 0, `text ${n}`, 30000, { soft: true });
  // The prompt is one dialog that opens again and again: it is opened again only once it has
  // gone, as a loaded browser can keep its closing motion going for seconds.
  const promptGone = () => until(async () => !(await page.evaluate(() => !!document.querySelector(".pdf-leave-prompt")?.offsetParent)), "the prompt gone", 60000);
  const promptOpen = () => page.waitForSelector(".pdf-leave-prompt .ant-modal-body", { timeout: 60000 });
  // Every notice the window shows from here, for a failure's message.
  await page.evaluate(() => {
    window.__notices = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll(".ant-message-notice, .ant-notification-notice"))
        if (!window.__notices.includes(n.textContent)) window.__notices.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.click(".pdf-page-item[data-page='1']");
  await shownPage(2);
  await textShown(1);
  await page.click(".pdf-edit");
  await page.fill(".pdf-draft", "changed page two");
  await page.click(".pdf-next");
  await promptOpen();
  const ask = await page.textContent(".pdf-leave-prompt .ant-modal-body");
  await noteRawKeys();
  await page.click(".pdf-leave-stay");
  await promptGone();
  const stayed = (await page.inputValue(".pdf-draft")) === "changed page two" && (await page.textContent(".pdf-page-label"))?.trim() === "2 / 4";
  await page.click(".pdf-next");
  await promptOpen();
  await page.click(".pdf-leave-discard");
  const discarded = (await shownPage(3)) && !String(await stored(1)).includes("changed");
  await promptGone();
  await textShown(2);
  await page.click(".pdf-edit");
  await page.fill(".pdf-draft", "ledger south saved by hand");
  await page.click(".pdf-next");
  await promptOpen();
  await page.click(".pdf-leave-save");
  const saved = (await shownPage(4)) && (await until(async () => (await stored(2)) === "ledger south saved by hand", "the saved edit", 20000, { soft: true }));
  // What the window said when the save did not go through (a refusal shows as a notice).
  const notices = saved ? "" : await page.evaluate(() => window.__notices.join(" | "));
  verify((ask ?? "").includes(L("第 2 页有未保存的修改。保存或放弃后再前往第 3 页。", "Page 2 has unsaved changes. Save or discard them before going to page 3.")) && stayed && discarded && saved,
    "leaving an edited page asks to keep editing, discard or save", `${ask ?? ""} stayed=${stayed} discarded=${discarded} saved=${saved} ${notices}`);

  // Replace on the chosen result pages only.
  await page.fill(".pdf-find-input", "ledger");
  await page.click(".pdf-find-button");
  await until(async () => (await page.$$(".pdf-find-result")).length === 3, "three result pages", 30000, { soft: true });
  await page.click(".pdf-find-result[data-page='3'] .pdf-find-check");
  const button = await page.textContent(".pdf-replace-all");
  await page.fill(".pdf-replace-input", "journal");
  await page.click(".pdf-replace-all");
  const replaced = await until(async () => (await bridge.invoke("pdf_find_all", { projectId, query: "journal" })).length === 2, "the replacement", 30000, { soft: true });
  const untouched = String(await stored(3)).includes("ledger") && !String(await stored(3)).includes("journal");
  await noteRawKeys();
  verify(replaced && untouched && (button ?? "").includes(L("替换选中页 (2)", "Replace on chosen pages (2)")),
    "replace on chosen pages changes only the checked result pages", button ?? "");

  // The manager finds the project by its path and deletes it after a confirmation.
  await page.click(".pdf-manage");
  await page.waitForSelector(".pdf-manager .pdf-manager-search input", { timeout: 60000 });
  await page.fill(".pdf-manager .pdf-manager-search input", "no-such-project");
  const none = await until(async () => (await page.$$(".pdf-manager-item")).length === 0, "no match", 10000, { soft: true });
  await page.fill(".pdf-manager .pdf-manager-search input", pdfPath.split("/").pop().slice(0, 6).toUpperCase());
  const one = await until(async () => (await page.$$(".pdf-manager-item")).length === 1, "one match", 10000, { soft: true });
  await page.click(".pdf-manager-delete");
  await page.waitForSelector(".pdf-delete-named", { timeout: 60000 });
  const named = await page.textContent(".pdf-delete-confirm .ant-modal-body");
  await noteRawKeys();
  await page.click(".pdf-delete-ok");
  const gone = await until(async () => (await bridge.invoke("pdf_list_projects")).length === 0 && (await page.$$(".pdf-page-item")).length === 0, "the deletion", 30000, { soft: true });
  // What the window said and what the store kept, when the project did not go.
  const after = gone ? "" : ` listed=${(await bridge.invoke("pdf_list_projects")).length} notices=${await page.evaluate(() => window.__notices.join(" | "))}`;
  verify(none && one && gone && (named ?? "").includes(L("（4 页）？", "(4 pages)?")) && (named ?? "").includes(L("无法恢复", "cannot be recovered")),
    "the project manager searches, confirms and deletes the project", `${named ?? ""}${after}`);
  verify(rawKeys.length === 0, "no catalogue key shows raw", rawKeys.join(","));
});

// The main window in headless Chromium through the loopback test bridge, on a store seeded through
// the real commands: a running list action also locks the title bar's view switch; recognising a
// history record again on a model server asks for the template and the new version is named after
// it, and the control bar's template select stores the template for later runs; an image that LAN sync created is recognised automatically (with the history tab's banner
// while it runs) and is marked as received in the result view and the detail pane, whose
// "preview original image" opens the picture in its own viewer, and on its history row (a card
// in the combined list); a record that sync archived leaves the multi-selection. The model
// server's answers are scripted in the page's network layer; everything else is the real back end.
// Prints one line per check.
import { bridgeFromUrl, failureCount, launchChromium, makePng, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: recognition_views_page.mjs URL");
  process.exit(2);
}

const bridge = bridgeFromUrl(url);
await seedStore(bridge, { count: 9, label: "gaps" });
// The engine is a model server whose model is loaded; its answers come from the script below.
await saveSettingsPatch(bridge.invoke, {
  ocr_engine: "ollama",
  selected_model: "vision-test",
  ocr_prompt_preset: "general",
  enable_segment: false,
  auto_switch_to_result: false,
  custom_prompt_templates: [{ id: "tpl-1", name: "Receipt lines", prompt: "List every receipt line." }],
});
let pngCounter = 0;
async function imageRecord(id, text) {
  pngCounter += 1;
  const bytes = makePng(40, 30, (x, y) => [(x * 7 + pngCounter * 40) & 0xff, (y * 5) & 0xff, (pngCounter * 60) & 0xff]);
  const saved = await bridge.invokeRaw("save_ocr_image_binary", bytes, { "x-ocr-filename": `${id}.png` });
  await bridge.invoke("create_history_record", {
    record: { id, timestamp: Date.now(), result: text, promptName: null, promptText: null, engine: "local", model: null, versions: [], imagePath: saved.path, imageAssetFilePk: saved.assetFilePk },
    captureId: null,
  });
}
await imageRecord("gaps-again", "first text");
// The application's own window hears every event too; it keeps its start-up settings (the
// built-in engine), so it is told not to take the sync summaries this test sends.
const muted = await fetch(`${bridge.origin}/__test/eval`, {
  method: "POST",
  headers: { "x-tessmark-bridge-token": bridge.token, "content-type": "application/json" },
  body: JSON.stringify({
    window: "main",
    script: "const r = window.__TESSMARK_IPC__; const inner = r.receive; r.receive = (m) => { if (m.event !== 'lan-sync-history-changed') inner(m); }; return true;",
  }),
}).then((r) => r.json());
if (muted.ok !== true) throw new Error(`the application window could not be muted: ${JSON.stringify(muted)}`);

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
if (process.env.GAPS_SHOT) page.on("console", (m) => console.error(`console: ${m.text()}`));
const held = new Map();
const prompts = [];
let combined = false;
let streamAnswer = "model text";
let streamGate = null;
await page.route("**/__ipc/invoke", async (route) => {
  let request = {};
  try {
    request = JSON.parse(route.request().postData() ?? "{}");
  } catch {}
  const answer = (ok) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok }) });
  if (held.has(request.cmd)) await held.get(request.cmd);
  switch (request.cmd) {
    case "get_content_preferences":
      return answer({ workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode: combined ? "combined" : "separate" });
    case "check_model_server":
      return answer([{ name: "vision-test" }]);
    case "get_ocr_model_state":
      return answer({ state: "loaded" });
    case "stream_ocr":
      prompts.push(request.args?.prompt ?? "");
      if (streamGate) await streamGate;
      return answer(streamAnswer);
    case "cancel_ocr":
    case "finish_ocr_request":
      return answer(null);
    default:
      return route.continue();
  }
});

async function open() {
  // The same address with only a fragment would not load the page again.
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
}
const row = (id) => page.locator(`[data-history-kind=ocr] [data-record-id="${id}"]`);
// A LAN sync change summary, as the back end sends it to every window.
async function syncChanged(payload) {
  const emitted = await fetch(`${bridge.origin}/__test/emit`, {
    method: "POST",
    headers: { "x-tessmark-bridge-token": bridge.token, "content-type": "application/json" },
    body: JSON.stringify({ event: "lan-sync-history-changed", payload }),
  }).then((r) => r.json());
  if (!emitted.ok) throw new Error(`emit failed: ${JSON.stringify(emitted)}`);
}

try {
  // ---- the title bar's view switch is locked while a list action runs ----
  {
    combined = true;
    await open();
    if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
    const paste = page.locator(".content-rows > [data-kind='paste']").first();
    await paste.waitFor({ timeout: 60000 });
    let release;
    held.set("set_paste_favorite", new Promise((r) => (release = r)));
    await paste.locator("[data-action='favorite']").click();
    await until(() => page.$eval(".content-browser", (el) => el.dataset.busy === "true"), "the running action");
    const items = () => page.$$eval(".topbar-navigation .ant-segmented-item", (els) => els.map((i) => i.classList.contains("ant-segmented-item-disabled")));
    const lockedSwitch = (await items()).every(Boolean);
    await page.locator(".topbar-navigation .ant-segmented-item").nth(1).click({ force: true });
    await page.waitForTimeout(300);
    const stayed = (await page.$(".app-shell[data-main-view='instant']")) !== null;
    held.delete("set_paste_favorite");
    release();
    await until(() => page.$eval(".content-browser", (el) => el.dataset.busy === "false"), "the finished action");
    const freed = (await items()).every((d) => !d);
    await page.locator(".topbar-navigation .ant-segmented-item").nth(1).click();
    const switched = await until(() => page.$(".app-shell[data-main-view='pdf']"), "the PDF view", 5000).catch(() => null);
    verify(lockedSwitch && stayed && freed && switched !== null, "a running list action locks the title bar's view switch until it ends", `${lockedSwitch} ${stayed} ${freed} ${!!switched}`);
    combined = false;
  }

  // ---- recognising again on a model server asks for the template ----
  {
    await open();
    await row("gaps-again").waitFor({ timeout: 60000 });
    await row("gaps-again").click();
    await page.waitForSelector(".history-record-header [data-action='recognize-again']", { timeout: 60000 });
    await page.click(".history-record-header [data-action='recognize-again']");
    await page.waitForSelector(".prompt-choice-dialog .prompt-choice-select", { timeout: 60000 });
    const initial = await page.$eval(".prompt-choice-dialog .ant-select", (el) => el.textContent);
    await page.click(".prompt-choice-dialog .ant-modal-footer .ant-btn:not(.ant-btn-primary)");
    await page.waitForTimeout(300);
    verify(initial.includes("通用") && prompts.length === 0, "recognising again asks for the template, starting on the current one; cancel recognises nothing", initial);

    await page.click(".history-record-header [data-action='recognize-again']");
    await page.click(".prompt-choice-dialog .prompt-choice-select");
    const offered = await page.$$eval(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option", (els) => els.map((e) => e.textContent));
    await page.click('.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option:has-text("Receipt lines")');
    streamAnswer = "receipt line one";
    await page.click(".prompt-choice-dialog .ant-modal-footer .ant-btn-primary");
    const stored = await until(async () => {
      const record = await bridge.invoke("get_history_record", { recordId: "gaps-again" });
      return record?.result === "receipt line one" ? record : null;
    }, "the new version");
    verify(
      ["通用", "表格", "代码", "公式", "纯文本", "Receipt lines"].every((label) => offered.some((o) => o.includes(label))),
      "the choice offers the five presets and the user's template",
      JSON.stringify(offered),
    );
    verify(
      prompts[0] === "List every receipt line." && stored.promptName === "Receipt lines" && stored.versions.length === 2,
      "the run sends the chosen template's prompt and the new version is named after it",
      `${prompts[0]} ${stored.promptName} ${stored.versions.length}`,
    );
    const setting = (await bridge.invoke("load_settings")).ocr_prompt_preset;
    verify(setting === "general", "the choice applies to that run only", setting);

    // The control bar's template select stores the choice for every later run.
    if (!(await page.$(".control-bar"))) await page.click("[aria-controls='ocr-tools-panel']");
    const select = page.locator(".control-bar .prompt-template-select .ant-select");
    await select.waitFor({ timeout: 60000 });
    const shownBefore = await select.textContent();
    const pick = async (label) => {
      await select.click();
      await page.click(`.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option:has-text("${label}")`);
    };
    await pick("Receipt lines");
    const asTemplate = await until(async () => {
      const s = await bridge.invoke("load_settings");
      return s.ocr_prompt_preset === "custom" ? s : null;
    }, "the stored template");
    await pick("表格");
    const asPreset = await until(async () => {
      const s = await bridge.invoke("load_settings");
      return s.ocr_prompt_preset === "table" ? s : null;
    }, "the stored preset");
    verify(
      shownBefore.includes("通用") && asTemplate.custom_prompt === "List every receipt line." && asPreset.custom_prompt.includes("表格") && (await select.textContent()).includes("表格"),
      "the control bar's template select stores a template or a preset with its prompt",
      `${shownBefore} ${asTemplate.custom_prompt} ${asPreset.custom_prompt}`,
    );
  }

  // ---- an image created by LAN sync is recognised automatically and marked ----
  {
    await imageRecord("gaps-received", "");
    let letGo;
    streamGate = new Promise((r) => (letGo = r));
    streamAnswer = "text of the received image";
    await syncChanged({ receivedIds: ["gaps-received"], createdImageIds: ["gaps-received"] });
    const historyTab = page.locator('.right-pane .ant-tabs-tab:has-text("历史")').first();
    await historyTab.click();
    const banner = await until(
      () => page.$eval(".received-ocr-banner", (el) => (el.textContent.includes("正在识别") ? el.textContent : null)).catch(() => null),
      "the banner",
    );
    verify(banner.includes("正在识别收到的图片") && banner.includes("剩余 1 张"), "the history tab shows the received image's recognition", banner);
    streamGate = null;
    letGo();
    const stored = await until(async () => {
      const record = await bridge.invoke("get_history_record", { recordId: "gaps-received" });
      return record?.result === "text of the received image" ? record : null;
    }, "the received image's text");
    await until(async () => !(await page.$(".received-ocr-banner")), "the banner leaves");
    verify(stored.versions.length === 1 && prompts.length === 2, "the received image gets its text as a version of the record sync wrote", `${stored.versions.length} ${prompts.length}`);

    // The same ids again are not offered twice.
    await syncChanged({ receivedIds: ["gaps-received"], createdImageIds: ["gaps-received"] });
    await page.waitForTimeout(500);
    verify(prompts.length === 2, "an image already offered is not recognised again", String(prompts.length));

    await historyTab.click();
    await row("gaps-received").waitFor({ timeout: 60000 });
    await row("gaps-received").hover();
    const paneMark = await until(() => page.$eval(".record-preview-overlay [data-received-marker]", (el) => el.textContent).catch(() => null), "the pane's mark");
    // The pane's "preview original image" opens the picture in its own window, which outlives the peek.
    await page.click(".record-preview-overlay [data-action='preview-original']");
    const original = await until(
      () => page.$eval(".original-image-viewer .zoomable-image img", (img) => (img.complete && img.naturalWidth > 0 ? img.naturalWidth : 0)).catch(() => 0),
      "the original image",
    );
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$(".original-image-viewer .zoomable-image img")), "the viewer closes");
    verify(original === 40, "the original image opens in its own viewer from the detail pane and closes with Esc", String(original));
    await page.mouse.move(5, 400);
    await row("gaps-received").click();
    const resultMark = await until(() => page.$eval(".ocr-result [data-received-marker]", (el) => el.textContent).catch(() => null), "the result view's mark");
    const otherMarked = await (async () => {
      await historyTab.click();
      await row("gaps-again").click();
      await until(() => page.$eval(".ocr-result-text, .ocr-result-markdown", (el) => el.dataset.recordId === "gaps-again").catch(() => false), "the other record");
      return (await page.$(".ocr-result [data-received-marker]")) !== null;
    })();
    verify(paneMark === "已接收" && resultMark === "已接收" && !otherMarked, "the received image is marked in the detail pane and the result view, other records are not", `${paneMark} ${resultMark} ${otherMarked}`);
  }

  // ---- list rows and cards carry the received mark; records sync archived leave the selection ----
  {
    await page.locator('.right-pane .ant-tabs-tab:has-text("历史")').first().click();
    const markedRows = await until(
      () => page.$$eval("[data-history-kind=ocr] .history-row [data-received-marker]", (els) => (els.length ? els.map((el) => el.closest("[data-record-id]").dataset.recordId) : null)),
      "the row's mark",
    );
    verify(JSON.stringify(markedRows) === '["gaps-received"]', "the received image's history row is marked, the other rows are not", JSON.stringify(markedRows));

    // The component library spaces a two-character label ("多 选").
    await page.locator("[data-history-kind=ocr]").getByRole("button", { name: /^多\s*选$/ }).click();
    await row("gaps-received").click();
    await row("gaps-again").click();
    const bar = () => page.$eval("[data-history-kind=ocr] .history-selection-bar", (el) => el.textContent).catch(() => "");
    await until(async () => (await bar()).includes("已选 2 条"), "two selected rows");
    await syncChanged({ archivedIds: ["gaps-again"] });
    await until(async () => (await bar()).includes("已选 1 条"), "the archived record leaving the selection");
    const stillSelected = await page.$$eval("[data-history-kind=ocr] .history-row[aria-selected=true]", (els) => els.map((el) => el.dataset.recordId));
    verify(JSON.stringify(stillSelected) === '["gaps-received"]', "a record that sync archived leaves the multi-selection", JSON.stringify(stillSelected));

    // The combined list's cards: a pasted text that sync created is marked on its card.
    combined = true;
    await open();
    if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
    const pasteCard = page.locator(".content-rows > [data-kind='paste']").first();
    await pasteCard.waitFor({ timeout: 60000 });
    const pasteId = await pasteCard.getAttribute("data-record-id");
    await syncChanged({ receivedPasteIds: [pasteId], createdPasteIds: [pasteId] });
    const markedCards = await until(
      () => page.$$eval(".content-rows [data-received-marker]", (els) => (els.length ? els.map((el) => el.closest("[data-record-id]").dataset.recordId) : null)),
      "the card's mark",
    );
    verify(JSON.stringify(markedCards) === JSON.stringify([pasteId]), "the received pasted text's card is marked, the other cards are not", JSON.stringify(markedCards));
    combined = false;
  }
} catch (error) {
  verify(false, error?.stack ?? error);
  if (process.env.GAPS_SHOT) {
    await page.screenshot({ path: process.env.GAPS_SHOT }).catch(() => {});
    console.error(JSON.stringify(await bridge.invoke("get_history_record", { recordId: "gaps-received" }).catch((e) => e)), JSON.stringify(prompts));
  }
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

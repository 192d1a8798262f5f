// The AI history panel in headless Chromium through the loopback test bridge, on a store whose
// records r1..r3 had their texts rewritten by the AI operations op1..op3 (still pending): the
// list, a change's before and after, the change viewer, undo with the record list updated at
// once, confirm, a failed command's message, and a manual edit over a pending AI change.
import { openBridgePage, runChecks, saveSettingsPatch, until, verify } from "./seed.mjs";

const { url, browser, page, inv, fake } = await openBridgePage("ai_history_page.mjs");

const listed = () => page.$$eval(".ai-history-operation", (rows) => rows.map((r) => `${r.dataset.operationId}:${r.dataset.status}`));
const op = (id) => `.ai-history-operation[data-operation-id="${id}"]`;
const rowText = (id) => page.$eval(`[data-history-kind=ocr] [data-record-id="${id}"] .history-row-summary`, (e) => e.textContent).catch(() => null);
const storedText = async (id) => (await inv("get_content_record", { reference: { kind: "ocr", id } }))?.record?.result;
const statusOf = async (id) => (await inv("get_ai_operation_detail", { id, revealPrivate: false })).status;

async function openHistory() {
  await page.click("[data-topbar-action='ai']");
  await page.click('.ai-access-tabs .ant-tabs-tab:has-text("操作历史")');
  await page.waitForSelector(".ai-history-panel .ai-history-operation", { timeout: 60000 });
}
// A drawer or dialog on its way in or out: a loaded headless browser can take seconds to end it.
// Motions inside something hidden never end (a closed dialog keeps its button's last one).
const moving = () => page.evaluate(() =>
  [...document.querySelectorAll('[class*="-leave-active"], [class*="-enter-active"], [class*="-appear-active"]')].some((e) => e.getClientRects().length > 0));
async function closeDrawer() {
  await page.click(".main-drawer.drawer-ai.ant-drawer-open .ant-drawer-close");
  await until(async () => !(await page.$(".main-drawer.drawer-ai.ant-drawer-open")) && !(await moving()), "the AI panel closes");
}
async function resolveRow(id, danger) {
  await page.click(`${op(id)} .ai-history-row-actions button${danger ? ".ant-btn-dangerous" : ":not(.ant-btn-dangerous)"}`);
  await page.waitForSelector(".ai-history-resolve-dialog .ant-modal-footer", { timeout: 60000 });
  await page.click(".ai-history-resolve-dialog .ant-modal-footer .ant-btn-primary");
}

await runChecks(browser, async () => {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await until(async () => (await rowText("r1")) === "AI rewrote this", "the AI text in the record list");

  await openHistory();
  await until(async () => (await listed()).length === 3, "three operations");
  verify(JSON.stringify(await listed()) === JSON.stringify(["op3:pending", "op2:pending", "op1:pending"]),
    "the pending AI changes are listed newest first", JSON.stringify(await listed()));

  // Expanded: the change with its record, before and after; then the record as it is now.
  await page.click(`${op("op1")} .ai-history-title`);
  const change = await until(() => page.$eval(`${op("op1")} .ai-history-change`, (e) => e.textContent).catch(() => null), "the change row");
  verify(change.includes("original words") && change.includes("AI rewrote this") && change.includes("改动前"),
    "an expanded operation shows its change before and after", change);
  await page.click(`${op("op1")} .ai-history-view`);
  const viewed = await until(() => page.$eval(".ai-history-viewer .ai-history-viewer-text", (e) => e.textContent).catch(() => null), "the viewer");
  verify(viewed === "AI rewrote this", "the change viewer shows the record's current text", viewed);
  await page.click(".ai-history-viewer .ant-modal-close");
  await until(async () => !(await page.$(".ai-history-viewer .ai-history-viewer-text")), "the viewer closes");

  // Undo: the stored text goes back and the record list (still mounted behind the panel) follows.
  await resolveRow("op1", true);
  await until(async () => !(await listed()).some((x) => x.startsWith("op1:")), "op1 leaves the pending list");
  const restored = await storedText("r1");
  await closeDrawer();
  const shown = await until(async () => ((await rowText("r1")) === "original words" ? "original words" : null), "the restored text in the list", 10000, { soft: true });
  verify(restored === "original words" && shown === "original words",
    "undo restores the record and the record list shows the old text at once", `${restored} / ${await rowText("r1")}`);
  verify((await statusOf("op1")) === "undone", "the undone operation leaves the pending list and is listed as undone");

  // Confirm keeps the AI text.
  await openHistory();
  await resolveRow("op2", false);
  await until(async () => !(await listed()).some((x) => x.startsWith("op2:")), "op2 leaves the pending list");
  verify((await statusOf("op2")) === "confirmed" && (await storedText("r2")) === "AI second",
    "confirm keeps the change and the operation is listed as kept");

  // A refused undo: its message in the dialog, nothing changed.
  fake.set("resolve_ai_operation_history", { err: "数据格式错误：AI_HISTORY_LATER_CHANGE" });
  await resolveRow("op3", true);
  const message = await until(() => page.$eval(".ai-history-resolve-dialog .ant-alert", (e) => e.textContent).catch(() => null), "the dialog's error");
  fake.delete("resolve_ai_operation_history");
  verify(message.includes("之后还有相关 AI 改动。请先撤销较新的改动") && (await storedText("r3")) === "AI third" && (await statusOf("op3")) === "pending",
    "a failed undo shows its message in the dialog and keeps the operation", message);
  await page.click(".ai-history-resolve-dialog .ant-modal-footer .ant-btn:not(.ant-btn-primary)");
  await until(async () => !(await page.$(".ai-history-resolve-dialog .ant-modal-footer")) || !(await page.isVisible(".ai-history-resolve-dialog .ant-modal-footer")), "the dialog closes");
  await closeDrawer();

  // A manual edit of r3, whose AI text is still pending, is answered AI_REVIEW_REQUIRED: the window asks.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:ocr-text-edit-request", { detail: { recordId: "r3" } })));
  await page.waitForSelector(".ocr-text-editor textarea", { timeout: 60000 });
  await page.fill(".ocr-text-editor textarea", "my own words");
  await until(async () => !(await moving()), "the editor stands still");
  // Whether a question came and went, for the failure's detail.
  await page.evaluate(() => {
    window.__questionsSeen = [];
    new MutationObserver(() => {
      for (const e of document.querySelectorAll(".ant-modal-confirm"))
        if (!window.__questionsSeen.includes(e.textContent)) window.__questionsSeen.push(e.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.click('.ocr-text-editor button:has-text("保存为新版本")');
  const asked = await until(() => page.$eval(".ant-modal-confirm", (e) => e.textContent).catch(() => null), "the review question", 60000, { soft: true })
    || JSON.stringify(await page.evaluate(() => ({
      questionsSeen: window.__questionsSeen,
      save: document.querySelector(".ocr-text-editor .ant-btn-primary")?.className,
      body: document.body.textContent.slice(0, 2000),
    })));
  verify(asked.includes("保留你的修改？") && asked.includes("其中 1 项包含尚未确认的 AI 改动") && (await storedText("r3")) === "AI third",
    "a manual edit over a pending AI change asks before saving", asked);
  await page.click('.ant-modal-confirm a:has-text("查看 AI 改动")');
  await page.waitForSelector(".ai-history-panel .ai-history-operation", { timeout: 60000 });
  const focused = await until(async () => {
    const text = await page.$eval(".ai-history-panel", (e) => e.textContent);
    const ops = await listed();
    return text.includes("正在查看与你编辑内容相关的 AI 改动") && ops.length === 1 && ops[0] === "op3:pending" ? text : null;
  }, "the related history", 15000, { soft: true });
  verify(Boolean(focused), "the review's link opens the history on the related change", JSON.stringify(await listed()));

  // English: no raw keys.
  await saveSettingsPatch(inv, { language: "en_US" });
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.click("[data-topbar-action='ai']");
  await page.click('.ai-access-tabs .ant-tabs-tab:has-text("Operation history")');
  await page.waitForSelector(".ai-history-panel .ai-history-operation", { timeout: 60000 });
  const english = await page.$eval(".ai-history-panel", (e) => e.textContent);
  verify(!/ai_history_/.test(english) && english.includes("Keep"), "English shows no raw message keys in the panel", english.slice(0, 300));
});

// The review of the AI's cleanup suggestions in headless Chromium through the loopback test
// bridge, on a store where the AI suggested cleaning up the image record r1 (content unchanged
// since) and the pasted text p1 (changed since), both by the still pending operation "op":
// the list, the current content, a refused keep's message, keeps through the AI-change review.
import { openBridgePage, runChecks, saveSettingsPatch, until, verify } from "./seed.mjs";

const { url, browser, page, inv, fake } = await openBridgePage("ai_cleanup_page.mjs");

const dialog = ".ai-cleanup-review";
const items = () => page.$$eval(`${dialog} .ai-cleanup-item`, (rows) => rows.map((r) => `${r.dataset.kind}/${r.dataset.recordId}`));
const item = (id) => `${dialog} .ai-cleanup-item[data-record-id="${id}"]`;
const pending = async () => (await inv("list_ai_cleanup_suggestions", { offset: 0 })).total;

async function openReview() {
  await page.click("[data-topbar-action='tags']");
  await page.click(".tag-manager-ai-cleanup");
  await page.waitForSelector(`${dialog} .ai-cleanup-item`, { timeout: 60000 });
}

await runChecks(browser, async () => {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await openReview();
  await until(async () => (await items()).length === 2, "two suggestions");
  const r1 = await page.$eval(item("r1"), (e) => e.textContent);
  const p1 = await page.$eval(item("p1"), (e) => e.textContent);
  verify(r1.includes("图片") && r1.includes("blurry screenshot") && r1.includes("Out of focus") && !r1.includes("内容在提出建议后已有变化") &&
    p1.includes("粘贴") && p1.includes("Stale note") && p1.includes("内容在提出建议后已有变化，请结合当前内容判断。"),
    "the suggestions show kind, label, reason, and the changed content only where it changed", `${r1} | ${p1}`);

  await page.click(`${item("r1")} .ai-cleanup-view`);
  const viewed = await until(() => page.$eval(".ai-cleanup-viewer .ai-history-viewer-text", (e) => e.textContent).catch(() => null), "the viewer");
  verify(viewed === "blurry screenshot", "the record viewer shows the suggested record's current content", viewed);
  // The seeded image file does not exist: the viewer says so beside the text.
  const imageNote = await until(() => page.$eval(".ai-cleanup-viewer .ai-history-viewer-image-error", (e) => e.textContent).catch(() => null), "the image's note");
  verify(imageNote.includes("图片暂时无法显示"), "the viewer says when the record's image cannot be shown", imageNote);
  await page.click(".ai-cleanup-viewer .ant-modal-close");
  await until(async () => !(await page.isVisible(".ai-cleanup-viewer .ai-history-viewer-text").catch(() => false)), "the viewer closes");

  // A keep the back end refuses: its message, the suggestion stays.
  fake.set("keep_ai_cleanup_record", { err: "数据格式错误：AI_CLEANUP_CONTENT_CHANGED" });
  await page.click(`${item("p1")} .ai-cleanup-keep`);
  const refused = await until(() => page.$eval(".ant-message", (e) => e.textContent).catch(() => null), "the refusal's message");
  fake.delete("keep_ai_cleanup_record");
  verify(refused.includes("记录内容已变化，请刷新后重新确认。") && (await items()).length === 2 && (await pending()) === 2,
    "a refused keep shows its message and keeps the suggestion", refused);

  // The suggestion is still a pending AI change: keeping asks first, then goes through.
  await page.click(`${item("p1")} .ai-cleanup-keep`);
  const asked = await until(() => page.$eval(".ant-modal-confirm", (e) => e.textContent).catch(() => null), "the review question");
  verify(asked.includes("其中 1 项包含尚未确认的 AI 改动") && (await pending()) === 2, "keeping over a pending AI suggestion asks before saving", asked);
  await page.click(".ant-modal-confirm .ant-btn-primary");
  await until(async () => JSON.stringify(await items()) === JSON.stringify(["ocr/r1"]), "p1 leaves the list", 15000, { soft: true });
  const detail = await inv("get_ai_operation_detail", { id: "op", revealPrivate: false });
  const p1Change = detail.changes.find((c) => c.recordId === "p1");
  verify(JSON.stringify(await items()) === JSON.stringify(["ocr/r1"]) && (await pending()) === 1 && p1Change?.status === "superseded",
    "a kept suggestion leaves the list and its AI change is overridden", `${JSON.stringify(await items())} ${p1Change?.status}`);

  // r1's AI change was already overtaken (the test bench rewrote its suggestion): no question.
  await page.click(`${item("r1")} .ai-cleanup-keep`);
  const empty = await until(() => page.$eval(dialog, (e) => (e.textContent.includes("暂无清理建议") ? e.textContent : null)).catch(() => null), "the empty list");
  verify(Boolean(empty) && (await pending()) === 0 && !(await page.isVisible(".ant-modal-confirm").catch(() => false)),
    "keeping the last suggestion, with no pending AI change, goes through at once and leaves the review empty");
  await page.click(`${dialog} .ant-modal-close`);

  // English: no raw keys.
  await saveSettingsPatch(inv, { language: "en_US" });
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.click("[data-topbar-action='tags']");
  await page.click(".tag-manager-ai-cleanup");
  const english = await until(() => page.$eval(dialog, (e) => (e.textContent.includes("No cleanup suggestions") ? e.textContent : null)).catch(() => null), "the English review");
  verify(!/ai_cleanup_|tag_ai_/.test(english), "English shows no raw message keys in the review", english.slice(0, 300));
});

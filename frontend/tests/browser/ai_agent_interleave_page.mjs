// An agent's writes through the published MCP client (tests/automation_server/sdk_client.mjs)
// interleaved with the user's edits in the window, in headless Chromium through the loopback
// test bridge, on a store holding the OCR records w1 "Invoice March" and w2 "Receipt May".
// Usage: node ai_agent_interleave_page.mjs URL PORT, PORT a free loopback port for AI access.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { openBridgePage, runChecks, until, verify } from "./seed.mjs";

const { url, browser, page, inv } = await openBridgePage("ai_agent_interleave_page.mjs");
const port = Number(process.argv[3]);
const sdkClient = join(dirname(fileURLToPath(import.meta.url)), "../../../tests/automation_server/sdk_client.mjs");
const work = mkdtempSync(join(tmpdir(), "tessmark-agent-"));

const rowText = (id) => page.$eval(`[data-history-kind=ocr] [data-record-id="${id}"] .history-row-summary`, (e) => e.textContent).catch(() => null);
const stored = async (id) => (await inv("get_content_record", { reference: { kind: "ocr", id } }))?.record;
const toolText = (result) => result?.content?.[0]?.text ?? "";

// The window's answers to the OCR editor's save command, in order.
const saves = [];
page.on("response", async (response) => {
  if (!response.url().endsWith("/__ipc/invoke")) return;
  let request = {};
  try {
    request = JSON.parse(response.request().postData() ?? "{}");
  } catch {}
  if (request.cmd === "save_ocr_text_revision") saves.push(await response.text().catch(() => ""));
});

// One session of the agent with the client configuration the window copies; its report.
let config;
function agent(calls) {
  const configFile = join(work, "mcp.json"), callsFile = join(work, "calls.json");
  writeFileSync(configFile, JSON.stringify(config));
  writeFileSync(callsFile, JSON.stringify(calls));
  const out = execFileSync("/usr/bin/node", [sdkClient, "--config", configFile, "2025-11-25", callsFile], { encoding: "utf8" });
  const report = JSON.parse(out);
  if (report.failure) throw new Error(`the agent could not work: ${report.failure}`);
  return report.calls;
}

async function openEditor(id, text) {
  await page.evaluate((recordId) => window.dispatchEvent(new CustomEvent("tessmark:ocr-text-edit-request", { detail: { recordId } })), id);
  await page.waitForSelector(".ocr-text-editor textarea", { timeout: 60000 });
  await page.fill(".ocr-text-editor textarea", text);
}
const saveEditor = () => page.click('.ocr-text-editor button:has-text("保存为新版本")');
const editorClosed = () => until(async () => !(await page.isVisible(".ocr-text-editor textarea").catch(() => false)), "the editor closes");

await runChecks(browser, async () => {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await until(async () => (await rowText("w1")) === "Invoice March", "w1 in the record list");

  // The user lets the agent read and correct image records, as the AI access panel does.
  const view = await inv("configure_device_transfer_ai", {
    enabled: true,
    port,
    permissions: { images: true, readText: { images: true }, actions: { editText: true } },
  });
  config = await inv("get_device_transfer_ai_config");
  verify(view?.running === true && Boolean(config?.mcpServers?.tessmark?.url), "AI access is on for the agent", JSON.stringify(view));

  // The agent corrects w1: its change waits for the user's review, and the window shows it.
  const [corrected] = agent([{ name: "update_record_text", arguments: { requestId: "i-1", kind: "ocr", recordId: "w1", text: "Invoice April", expectedText: "Invoice March" } }]);
  const shown = await until(async () => ((await rowText("w1")) === "Invoice April" ? true : null), "the agent's text in the list", 20000, { soft: true });
  verify(corrected?.isError === false && shown, "the agent's correction is stored and the window shows it", JSON.stringify(corrected));

  // The user edits w2, which no agent change touches: saved at once, and both edits stand.
  await openEditor("w2", "Receipt June");
  await saveEditor();
  await editorClosed();
  verify((await stored("w2"))?.result === "Receipt June" && (await stored("w1"))?.result === "Invoice April" &&
    !(await page.$(".ant-modal-confirm")),
    "the user's edit of another record is saved without a question and the agent's edit stays", saves.join(" | "));

  // The user edits w1 over the agent's pending change: refused, the window asks, nothing changes.
  saves.length = 0;
  await openEditor("w1", "my own words");
  await saveEditor();
  const asked = await until(() => page.$eval(".ant-modal-confirm", (e) => e.textContent).catch(() => null), "the review question", 20000, { soft: true });
  verify(saves.length >= 1 && saves[0].includes("AI_REVIEW_REQUIRED"), "the back end answers the user's edit over the pending change AI_REVIEW_REQUIRED", saves.join(" | "));
  await page.click('.ant-modal-confirm .ant-btn:has-text("返回编辑")');
  // A question on its way out (its "-leave" motion class) is closed: a loaded headless browser can
  // take long to finish the animation.
  await until(
    async () =>
      !(await page.evaluate(() =>
        [...document.querySelectorAll(".ant-modal-confirm")].some((e) => e.offsetParent !== null && !String(e.className).includes("-leave")),
      )),
    "the question closes",
  );
  const history = await inv("list_ai_operation_history", { filter: { limit: 50 } });
  const operation = history.items.find((item) => item.category === "write" && item.changeCount > 0);
  const statusOf = async () => (await inv("get_ai_operation_detail", { id: operation.id, revealPrivate: false })).status;
  const pending = await statusOf();
  verify(Boolean(asked?.includes("保留你的修改？")) && (await stored("w1"))?.result === "Invoice April" && pending === "pending" &&
    saves.every((s) => !s.includes('"ok"')),
    "declined, the edit changes nothing and the agent's change stays pending", `${asked} / ${pending}`);

  // The user keeps the agent's change in the AI history; the same edit then goes through.
  await inv("resolve_ai_operation_history", { action: "confirm", operationIds: [operation.id] });
  const confirmed = await statusOf();
  saves.length = 0;
  await saveEditor();
  await editorClosed();
  const after = await stored("w1");
  const inList = await until(async () => ((await rowText("w1")) === "my own words" ? true : null), "the user's text in the list", 20000, { soft: true });
  await until(async () => (saves.length > 0 ? true : null), "the save's answer");
  verify(confirmed === "confirmed" && after?.result === "my own words" && inList && saves.length === 1 && saves[0].includes('"ok"') &&
    !(await page.$(".ant-modal-confirm")),
    "after the agent's change is confirmed the user's edit is saved without a question", `${confirmed} / ${saves.join(" | ")}`);

  // Nothing is lost: the earlier texts stay as versions, and the agent reads the user's text.
  const versions = (after?.versions ?? []).map((v) => v.result);
  const [read] = agent([{ name: "read_record_text", arguments: { kind: "ocr", recordId: "w1" } }]);
  verify(versions.includes("Invoice March") && versions.includes("Invoice April") && read?.structuredContent?.text === "my own words",
    "every text is kept as a version and the agent reads the user's edit", `${JSON.stringify(versions)} / ${toolText(read)}`);
});

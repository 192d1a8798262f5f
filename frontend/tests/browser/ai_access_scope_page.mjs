// The AI access panel's record scope in headless Chromium through the loopback test bridge,
// over a store the calling test seeded (two OCR records, today's and a favourite of two days
// ago; two file references in two folders): the workspace counts, the folder choice, a date
// preset, the favourites exclusion, the privacy choice and the system tag picker, each saved
// and (where it counts) counted again by the back end.
import { failureCount, launchChromium, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: ai_access_scope_page.mjs URL");
  process.exit(2);
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 1200 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
const inv = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TESSMARK_IPC__.invoke(c, a), [cmd, args]);
const filter = async () => (await inv("get_device_transfer_settings")).recordFilter;
const count = (workspace) => page.$eval(`[data-testid=ai-count-${workspace}]`, (e) => e.textContent.trim());
// The count line holds the number as a word of its own ("符合范围 2 条").
const countIs = (workspace, n) => until(async () => new RegExp(`(^|\\D)${n}(\\D|$)`).test(await count(workspace)), `${workspace} shows ${n}`);

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.click("[data-topbar-action='ai']");
  await page.waitForSelector("[data-testid=ai-access-settings]", { timeout: 60000 });

  // An open port edit holds the tabs; Escape cancels the edit and leaves the panel open.
  await page.click("[data-testid=ai-access-edit-port]");
  await page.waitForSelector("[data-testid=ai-access-port]", { timeout: 60000 });
  await page.click(".ai-access-tabs .ant-tabs-tab >> nth=1");
  await page.waitForTimeout(300);
  verify(!(await page.$("[data-testid=ai-access-actions]")) || !(await page.isVisible("[data-testid=ai-access-actions]")),
    "the tabs stay put while the port is edited");
  await page.keyboard.press("Escape");
  await until(async () => !(await page.$("[data-testid=ai-access-port]")), "port edit closed");
  verify(await page.isVisible("[data-testid=ai-access-settings]"), "Escape cancels the port edit, the panel staying open");

  await countIs("images", 2);
  await countIs("references", 2);
  await countIs("paste", 0);
  verify(true, "every workspace shows what the filter lets through, granted or not");

  const folders = await page.$$eval("[data-testid=ai-folders] .ant-checkbox-wrapper", (rows) => rows.map((r) => r.textContent));
  verify(folders.length === 2 && folders[0].includes("/srv/a/") && folders[1].includes("/srv/b/"), "the folder picker lists both folders", folders);
  await page.click("[data-folder='/srv/a/']");
  await until(async () => JSON.stringify((await filter()).excludedReferenceFolders) === '["/srv/a/"]', "folder excluded");
  await countIs("references", 1);
  const summary = await page.$eval("[data-testid=ai-folders-summary]", (e) => e.textContent);
  verify(summary.includes("1 / 2"), "unticking a folder saves its exclusion and the count follows", summary);

  verify(!(await page.$("[data-preset=today]")), "the date range waits for a record workspace");
  await page.click("[data-workspace=images] .ant-switch");
  await until(async () => (await inv("get_device_transfer_settings")).permissions.images === true, "images granted");
  await page.waitForSelector("[data-testid=ai-date-range]", { timeout: 60000 });
  const curve = await page.$eval("[data-testid=ai-date-curve] polyline", (e) => e.getAttribute("points"));
  verify(curve && curve.split(" ").length >= 1, "the date range draws the records' days as a curve", curve);
  await page.click("[data-preset=today]");
  await until(async () => (await filter()).fromMs !== null, "today saved");
  await countIs("images", 1);
  await page.click("[data-preset=all]");
  await until(async () => (await filter()).fromMs === null && (await filter()).toMs === null, "all time saved");
  await countIs("images", 2);
  verify(true, "a date preset narrows the count and all time restores it");

  await page.click("[data-filter=excludeFavorites]");
  await until(async () => (await filter()).excludeFavorites === true, "favourites excluded");
  await countIs("images", 1);
  verify(true, "excluding favourites saves the filter and the count follows");

  await page.click("[data-private=redact]");
  await until(async () => (await filter()).privateRecords === "redact", "redact saved");
  verify(true, "the privacy choice saves redaction");

  await page.waitForSelector("[data-testid=ai-tag-pickers] [data-tag='system:group']", { timeout: 60000 });
  verify(!(await page.$("[data-tag='system:private']")), "the private tag is left to the privacy choice");
  await page.click("[data-tag='system:group']");
  await until(async () => (await filter()).excludeGrouped === true, "grouped excluded");
  verify(JSON.stringify((await filter()).excludedTagIds) === "[]", "unticking the group tag stores excludeGrouped, not an id");
  await page.click("[data-tag='system:sync']");
  await until(async () => (await filter()).excludedTagIds.includes("system:sync"), "sync excluded");
  const ids = (await filter()).excludedTagIds;
  verify(JSON.stringify(ids) === '["system:sync","system:sync-only"]', "unticking sync alone marks it sync-only", ids);
  await page.click("[data-tag-picker] [data-tag-all] >> nth=0");
  await until(async () => (await filter()).excludedTagIds.length === 0 && (await filter()).excludeGrouped === false, "all ticked");
  verify(true, "ticking every system tag lifts their exclusions");

  await page.click("[data-testid=ai-open-examples]");
  await page.waitForSelector("[data-testid=ai-examples]", { timeout: 60000 });
  const granted = await page.$$eval("[data-capability]", (e) => e.map((x) => x.getAttribute("data-capability")));
  verify(granted.includes("images") && granted.includes("files") && !granted.includes("transfer"),
    "the examples list what the grants allow", granted);
  await page.click("[data-testid=ai-examples] .ant-segmented-item >> nth=1");
  await until(async () => (await page.$$("[data-capability=transfer]")).length === 1, "ungranted list");
  verify(!(await page.$("[data-capability=images]")), "the other list holds what is not granted");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=ai-access-settings]", { timeout: 60000 });
  verify(true, "Escape leaves the examples for the data scope, the panel staying open");

  const before = (await inv("get_ai_assistant_settings")).allowSettingsDiagnosis;
  await page.click(".ai-access-tabs .ant-tabs-tab >> nth=1");
  await page.waitForSelector("[data-testid=ai-access-actions] [data-grant=allowSettingsDiagnosis]:not([disabled])", { timeout: 60000 });
  await page.click("[data-testid=ai-access-actions] [data-grant=allowSettingsDiagnosis]");
  await until(async () => (await inv("get_ai_assistant_settings")).allowSettingsDiagnosis === !before, "diagnosis switched");
  verify(true, "the settings-state checkbox switches the assistant's diagnosis");

  // Favourites are excluded (above): a favourite an agent adds would leave its sight.
  await page.click("[data-testid=ai-access-actions] [data-grant=favorites]");
  await until(async () => (await inv("get_device_transfer_settings")).permissions.favorites === true, "favorites granted");
  await page.waitForSelector("[data-warning=favorites]", { timeout: 60000 });
  verify(true, "granting favourites while they are excluded warns under the checkbox");

  // Without a provider key the built-in assistant cannot be switched on here: the model
  // settings open instead, and the assistant stays off.
  await page.click(".ai-access-tabs .ant-tabs-tab >> nth=0");
  await page.waitForSelector("[data-testid=ai-builtin-bar]", { timeout: 60000 });
  const opened = page.evaluate(() => new Promise((resolve) => {
    window.addEventListener("tessmark:open-ai-model-settings", () => resolve(true), { once: true });
  }));
  await page.click("[data-testid=ai-builtin-enabled]");
  verify(await opened, "switching on the assistant without a key opens the model settings");
  verify((await inv("get_ai_assistant_settings")).enabled === false, "the assistant stays off without a key");
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

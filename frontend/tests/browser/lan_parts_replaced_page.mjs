// A text's tags, then its favorite mark, set here and changed again on the group's host right
// after: the window says, in its language, which part of the record gave way. The real
// application (a member of a group hosted by a tessmark-ipc instance) in headless Chromium
// through the test bridge; the test makes the host's edit once each screenshot here exists.
// usage: lan_parts_replaced_page.mjs URL LINK TEXT SHOT_DIR
import { failureCount, joinedMemberPage, saveSettingsPatch, until, verify } from "./seed.mjs";

const [url, link, text, shots] = process.argv.slice(2);
if (!url || !link || !text || !shots) {
  console.error("usage: lan_parts_replaced_page.mjs URL LINK TEXT SHOT_DIR");
  process.exit(2);
}

const { bridge, browser, page, explain } = await joinedMemberPage(url, link);
const card = page.locator(".content-card", { hasText: text }).first();
const notices = () => page.$$eval(".ant-message-notice, .ant-notification-notice", (n) => n.map((x) => x.textContent ?? "").join(" | ")).catch(() => "");
const openContent = async () => {
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await card.waitFor({ timeout: 60000 });
};

try {
  await page.goto(url);
  await openContent();
  const id = await card.getAttribute("data-record-id");
  const tag = await bridge.invoke("create_tag", { name: "window-tag" });
  await bridge.invoke("set_record_tags", { kind: "paste", recordId: id, tagIds: [tag.id] });
  await page.screenshot({ path: `${shots}/tagged-here.png` });
  let said = "";
  const tagsSaid = await until(async () => {
    said = await notices();
    return said.includes("另一台设备同时修改了一条记录的标签；已保留那台设备的标签。");
  }, "the notice of the tags that gave way", 60000, { soft: true });
  verify(!!tagsSaid, "the window says in Chinese that its tags gave way", said);
  // The notice's opening animation ends before the picture.
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${shots}/tags-replaced-zh.png` });

  await saveSettingsPatch((cmd, args) => bridge.invoke(cmd, args), { language: "en_US" });
  await page.reload();
  await openContent();
  await bridge.invoke("set_paste_favorite", { recordId: id, favorite: true });
  await page.screenshot({ path: `${shots}/favorite-here.png` });
  const favoriteSaid = await until(async () => {
    said = await notices();
    return said.includes("The favorite mark of a record was changed on another device at the same time; that device's mark was kept.");
  }, "the notice of the favorite mark that gave way", 60000, { soft: true });
  verify(!!favoriteSaid, "the window says in English that its favorite mark gave way", said);
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${shots}/favorite-replaced-en.png` });
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await explain(`${shots}/failure.png`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

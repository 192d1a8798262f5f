// A note that another device of the group edits shows its new text on the card of the
// combined list without a reload: the real application (a member of a group hosted by a
// tessmark-ipc instance) in headless Chromium through the test bridge.
// usage: lan_note_page.mjs URL LINK TEXT FIRST_NOTE SECOND_NOTE SHOT_DIR
import { failureCount, joinedMemberPage, until, verify } from "./seed.mjs";

const [url, link, text, first, second, shots] = process.argv.slice(2);
if (!url || !link || !text || !first || !second || !shots) {
  console.error("usage: lan_note_page.mjs URL LINK TEXT FIRST_NOTE SECOND_NOTE SHOT_DIR");
  process.exit(2);
}

const { bridge, browser, page, explain } = await joinedMemberPage(url, link);
const card = page.locator(".content-card", { hasText: text }).first();
const noteLine = () => card.locator(".record-note-line").innerText().catch(() => "");

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await card.waitFor({ timeout: 60000 });
  await until(async () => (await noteLine()).includes(first), "the first note on the card", 60000);
  verify((await noteLine()).includes(first), "the card shows the note the other device wrote", await noteLine());
  await page.screenshot({ path: `${shots}/first-note.png` });
  // The test edits the note on the other device once this screenshot exists.
  await until(async () => (await noteLine()).includes(second), "the edited note on the card", 60000, { soft: true });
  verify((await noteLine()).includes(second), "the card shows the edited note without a reload", await noteLine());
  await page.screenshot({ path: `${shots}/second-note.png` });
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await explain(`${shots}/failure.png`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

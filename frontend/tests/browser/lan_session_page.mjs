// The LAN view of the real application in headless Chromium through the test bridge: a
// group joined by pasting its link shows as connected with the group's devices; once the
// coordinator is gone the view shows the session disconnected with its cause.
// usage: lan_session_page.mjs URL LINK SHOT_DIR
import { failureCount, launchChromium, until, verify } from "./seed.mjs";

const [url, link, shots] = process.argv.slice(2);
if (!url || !link || !shots) {
  console.error("usage: lan_session_page.mjs URL LINK SHOT_DIR");
  process.exit(2);
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
const rawKeys = () => page.$eval(".lan-session", (el) => el.innerText.match(/\blan_sync_[a-z_]+\b/g) || []);
const state = () => page.$eval(".lan-session", (el) => el.dataset.lanState).catch(() => null);

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.click("[data-topbar-action='sync']");
  await page.waitForSelector(".lan-session", { timeout: 60000 });
  verify((await state()) === "stopped", "the view opens on a stopped session");

  await page.locator(".lan-session-mode").getByText("粘贴链接", { exact: true }).click();
  await page.fill(".lan-session-link input, input.lan-session-link", link);
  await page.click(".lan-session-join");
  await until(async () => (await state()) === "connected", "connected", 30000);
  const connected = await page.$eval(".lan-session", (el) => el.innerText);
  verify(connected.includes("scripted hub"), "the joined group's coordinator is listed among the devices", connected);
  verify((await rawKeys()).length === 0, "the connected view shows no raw message keys", String(await rawKeys()));
  verify(!(await page.$(".lan-session-join")), "a running session offers no second join");
  await page.screenshot({ path: `${shots}/connected.png` });

  // The test stops the coordinator once this screenshot exists.
  await until(async () => (await state()) === "disconnected", "disconnected", 60000);
  const after = await page.$eval(".lan-session", (el) => el.innerText);
  const error = await page.$eval(".lan-session-error", (el) => el.innerText).catch(() => "");
  const details = await page.$eval(".lan-session-error .lan-error-details", (el) => el.innerText).catch(() => "");
  verify(/SYNC_/.test(details), "the cause's code stands in the details line", details);
  verify(error.replace(details, "").trim().length > 0 && !/SYNC_/.test(error.replace(details, "")), "the cause is a sentence, its code only in the details", error);
  verify(!after.includes("scripted hub"), "a lost group lists no devices", after);
  verify(!!(await page.$(".lan-session-join")), "a lost session offers to join again");
  // This browser's locale is English; the window is Chinese.
  verify(/\b\d{2}:\d{2}:\d{2}\b/.test(after) && !/\b[AP]M\b/.test(after), "the last sync's time has no AM/PM of the browser's locale", after);
  const repair = await page.$eval("[data-testid=lan-repair-state]", (el) => el.innerText).catch(() => "");
  verify(!repair.includes("已连接"), "the group connection no longer says connected beside the ended session", repair);
  await page.screenshot({ path: `${shots}/disconnected.png` });
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

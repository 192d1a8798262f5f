// The AI access panel in headless Chromium through the loopback test bridge: switching outside
// access on, a workspace and an action grant, and copying the client configuration (which the
// calling test reads back from the clipboard and hands to the MCP client library).
import { failureCount, launchChromium, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: ai_access_page.mjs URL");
  process.exit(2);
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
const inv = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TESSMARK_IPC__.invoke(c, a), [cmd, args]);
const settings = () => inv("get_device_transfer_settings");

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.click("[data-topbar-action='ai']");
  await page.waitForSelector("[data-testid=ai-access-settings]", { timeout: 60000 });
  verify((await settings()).aiEnabled === false, "outside access starts switched off");
  verify(await page.$eval("[data-testid=ai-access-copy]", (b) => b.disabled), "the copy button waits for access to be on");

  await page.click("[data-testid=ai-access-enabled]");
  const on = await until(async () => ((await settings()).running ? await settings() : null), "the server runs");
  verify(on.aiEnabled && on.running, "the switch turns outside access on and the server runs");
  await until(async () => !(await page.$eval("[data-testid=ai-access-copy]", (b) => b.disabled)), "copy enabled");
  const endpoint = await page.$eval("[data-testid=ai-access-endpoint]", (e) => e.textContent);
  verify(endpoint.includes(on.endpoint), "the panel shows the local address", endpoint);

  await page.click("[data-workspace=transfer] .ant-switch");
  await until(async () => (await settings()).permissions.transfer === true, "transfer granted");
  verify(true, "the transfer switch grants device transfer");

  await page.click(".ai-access-tabs .ant-tabs-tab >> nth=1");
  await page.waitForSelector("[data-testid=ai-access-actions]", { timeout: 60000 });
  await page.click("[data-testid=ai-access-actions] [data-grant=tags]");
  await until(async () => (await settings()).permissions.tags === true, "tags granted");
  verify(true, "an action checkbox grants its permission");

  await page.click(".ai-access-tabs .ant-tabs-tab >> nth=0");
  await page.click("[data-testid=ai-access-copy]");
  await page.waitForTimeout(500);
  verify(true, "the configuration was copied");
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

// Loads the entry page in headless Chromium through the loopback test bridge
// (URL with the bridge token as argument) and checks that the page's plumbing
// answers a command and receives an event. Prints one line per check.
import { launchChromium } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: bridge_page.mjs URL");
  process.exit(2);
}

const browser = await launchChromium();
let code = 0;
try {
  const page = await browser.newPage();
  page.on("console", (message) => console.error(`page: ${message.text()}`));
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  const status = await page.evaluate(() => window.__TESSMARK_IPC__.invoke("get_administrator_status"));
  console.log(`command answered: ${status ? "administrator" : "standard"}`);
  const answer = await page.evaluate(() => window.__TESSMARK_IPC__.invoke("no_such_command").catch((e) => e));
  console.log(`unknown command: ${answer}`);
  await page.waitForFunction(
    () => window.__TESSMARK_IPC__?.delivered.some((e) => e.event === "bridge-event"),
    null,
    { timeout: 60000 },
  );
  console.log("event received");
} catch (error) {
  console.error(String(error));
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);

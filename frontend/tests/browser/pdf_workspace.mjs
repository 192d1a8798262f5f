// What the PDF workspace's browser scripts share: one Chromium page whose checks decide the
// exit code, opening the workspace, importing a PDF from its path field, and whether a page's
// image is on screen.
import { failureCount, launchChromium } from "./seed.mjs";

/** Runs `body(page)` in a fresh page and exits: 1 when it threw or a check failed. */
export async function runInPage(body) {
  const browser = await launchChromium();
  let code = 0;
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    page.on("pageerror", (e) => console.error(`page error: ${e}`));
    await body(page);
  } catch (error) {
    console.error(String(error));
    code = 1;
  } finally {
    await browser.close();
  }
  process.exit(code || (failureCount() > 0 ? 1 : 0));
}

/** Loads the application, waits for `ready` once the shell shows, and opens the PDF workspace. */
export async function openWorkspace(page, url, ready = async () => {}) {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await ready();
  await page.locator(".topbar-navigation .ant-segmented-item").nth(1).click();
  await page.waitForSelector(".pdf-workspace", { timeout: 60000 });
}

/** Imports the PDF at `path` through the workspace's path field. */
export async function importPdf(page, path) {
  await page.fill(".pdf-path-input", path);
  await page.click(".pdf-import");
}

/** Whether page `n` (from 0) is shown as a loaded image in the preview. */
export const pageShown = (page, n) =>
  page.$eval(`.pdf-page-image[data-page='${n}']`, (img) => img.complete && img.naturalWidth > 0).catch(() => false);

// Records copied back out as what they are, and an image record opened from its card, on a
// store seeded through the real commands, in headless Chromium through the loopback test
// bridge: "Copy image" of an image record puts image/png on the application's clipboard;
// "Copy file" of a file reference puts the file (text/uri-list, x-special/gnome-copied-files)
// beside its path; clicking an image card shows that record's image beside its text, also after
// another card was opened. The clipboard is read with xclip on the application's display.
// Prints one line per check.
//   usage: record_copy_page.mjs URL DISPLAY XAUTHORITY
import { execFileSync } from "node:child_process";
import { bridgeFromUrl, failureCount, launchChromium, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const [url, display, xauthority] = process.argv.slice(2);
if (!url || !display) {
  console.error("usage: record_copy_page.mjs URL DISPLAY XAUTHORITY");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
await saveSettingsPatch(bridge.invoke, { language: "en_US" });
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
const seeded = await seedStore(bridge, { count: 4, kinds: ["ocr", "path_ref"], label: "copy", words: ["wombat", "quokka"] });
const images = seeded.records.filter((r) => r.kind === "ocr");
const files = seeded.records.filter((r) => r.kind === "path_ref");

/** What the application's clipboard offers: its targets, or one target's bytes. */
const xclip = (...args) =>
  execFileSync("/usr/bin/xclip", ["-o", "-selection", "clipboard", ...args], {
    env: { ...process.env, DISPLAY: display, XAUTHORITY: xauthority ?? "" },
    timeout: 10000,
  });
const targets = () => {
  try {
    return xclip("-t", "TARGETS").toString().split("\n").filter(Boolean);
  } catch {
    return [];
  }
};

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
const row = (id) => page.locator(`[data-history-row][data-record-id="${id}"]`);
const openMenu = page.locator('.record-menu-popup:not(.ant-dropdown-hidden):not([class*="-leave"])');
async function menuItem(id, label) {
  await until(async () => (await openMenu.count()) === 0, "no menu open");
  await row(id).hover();
  await row(id).locator(".history-row-menu").click();
  await until(async () => (await openMenu.count()) > 0, `the menu of ${id}`);
  const items = await openMenu.locator(".ant-dropdown-menu-item").allInnerTexts();
  const item = openMenu.locator(".ant-dropdown-menu-item", { hasText: new RegExp(`^${label}$`) });
  return { items, item };
}
async function workspace(name) {
  await page.click(`[data-workspace-option="${name}"]`);
  await page.waitForSelector(`[data-history-row]`, { timeout: 60000 });
}

try {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === "en-US", "the English page", 20000);

  // ---- an image record's menu copies the image itself ----
  await workspace("image");
  {
    const { items, item } = await menuItem(images[0].id, "Copy image");
    verify(items.includes("Copy image") && items.includes("Copy image path"), "an image record's menu offers Copy image beside Copy image path", items.join(" | "));
    if (await item.count()) await item.click();
    else await page.keyboard.press("Escape");
    const offered = await until(async () => (targets().includes("image/png") ? targets() : null), "image/png on the clipboard", 10000, { soft: true });
    const bytes = offered ? xclip("-t", "image/png") : Buffer.alloc(0);
    verify(!!offered && bytes.subarray(0, 4).toString("latin1") === "\x89PNG", "Copy image puts the record's PNG on the clipboard as image/png", JSON.stringify(offered));
  }

  // ---- clicking image cards: the image pane shows the record the result tab shows ----
  {
    for (const target of [images[0], images[1]]) {
      await until(async () => (await openMenu.count()) === 0, "no menu open");
      // The card opened before switched the pane to the result tab.
      await page.click('.right-pane .ant-tabs-tab[data-node-key="history"]');
      await row(target.id).click();
      const shown = await until(
        async () =>
          page.evaluate((id) => {
            const img = document.querySelector(".image-preview");
            const text = document.querySelector(".ocr-result-text");
            if (!img || !text || text.dataset.recordId !== id || img.dataset.recordId !== id || !img.complete || img.naturalWidth === 0) return null;
            return { image: img.dataset.recordId, text: text.dataset.recordId, width: img.naturalWidth, height: img.naturalHeight, result: text.textContent };
          }, target.id),
        `the image and text of ${target.id}`,
        15000,
        { soft: true },
      );
      if (process.env.TESSMARK_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.TESSMARK_SCREENSHOT_DIR}/record-card-${target.id}.png` });
      verify(!!shown && shown.width === 64 && shown.height === 48 && shown.result === target.text, "a clicked image card shows its own image beside its own text", JSON.stringify(shown));
    }
  }

  // ---- a file reference's menu copies the file as a file manager pastes it ----
  await workspace("path");
  {
    const file = files[0];
    const { items, item } = await menuItem(file.id, "Copy file");
    verify(items.includes("Copy file") && items.includes("Copy file path"), "a file reference's menu offers Copy file beside Copy file path", items.join(" | "));
    if (await item.count()) await item.click();
    else await page.keyboard.press("Escape");
    const offered = await until(async () => (targets().includes("text/uri-list") ? targets() : null), "text/uri-list on the clipboard", 10000, { soft: true });
    const uri = `file://${file.path.split("/").map(encodeURIComponent).join("/")}`;
    const list = offered ? xclip("-t", "text/uri-list").toString() : "";
    const gnome = offered?.includes("x-special/gnome-copied-files") ? xclip("-t", "x-special/gnome-copied-files").toString() : "";
    const text = offered ? xclip("-t", "UTF8_STRING").toString() : "";
    verify(list.trim() === uri && gnome === `copy\n${uri}` && text === file.path, "Copy file offers the file as text/uri-list and x-special/gnome-copied-files beside its path", JSON.stringify({ offered, list, gnome, text }));
  }
} catch (error) {
  console.error(`FAILED: ${error?.stack ?? error}`);
  await browser.close();
  process.exit(1);
}
await browser.close();
process.exit(failureCount() === 0 ? 0 : 1);

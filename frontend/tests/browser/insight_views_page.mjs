// Statistics, favourites and dialogs as they look, in headless Chromium through the loopback
// test bridge: the calendar's months in the window's language (English, then Chinese), its empty
// and busy days told apart from the surface in the dark theme, the statistics and favourites
// content kept off the window's edges, the tips of a card's actions off the other cards, and a
// dialog's main button in the chosen accent colour rather than the library's blue. Prints one
// line per check.
//   usage: insight_views_page.mjs URL
import { bridgeFromUrl, launchChromium, runChecks, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: insight_views_page.mjs URL");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
// A few busy days this year, so the calendar has more than empty cells.
const day = 24 * 3600 * 1000;
await seedStore(bridge, { count: 12, kinds: ["ocr"], label: "insight", timestamp: (i) => Date.now() - (i % 4) * day });

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
page.setDefaultTimeout(20000);
const shots = process.env.TESSMARK_SCREENSHOT_DIR;

async function open(patch) {
  await saveSettingsPatch(bridge.invoke, patch);
  // The address ends in its token's fragment: going to it again would not load the page anew.
  if (page.url() === "about:blank") await page.goto(url);
  else await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  const lang = patch.language.replace("_", "-");
  await until(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, `the ${patch.language} page`, 20000);
}
async function openStatistics() {
  await page.click("[data-topbar-action='stats']");
  await page.locator(".stats-calendar-month").first().waitFor({ timeout: 60000 });
}
const closeDrawer = () => page.keyboard.press("Escape");

/** Contrast ratio of two colours given as [r, g, b] in 0..255. */
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

/** The colour a cell of `level` shows over the surface behind it, and that surface. */
const cellColours = () =>
  page.evaluate(() => {
    const parse = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
    const surface = (element) => {
      for (let e = element.parentElement; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length === 3 || c[3] > 0.9)) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const out = {};
    for (const level of [0, 1, 2, 3, 4]) {
      const cell = document.querySelector(`.stats-calendar-grid .stats-calendar-cell.level-${level}`) ?? document.querySelector(`.stats-calendar-legend .stats-calendar-cell.level-${level}`);
      const under = surface(cell);
      const [r, g, b, a = 1] = parse(getComputedStyle(cell).backgroundColor);
      out[level] = [r, g, b].map((v, i) => Math.round(v * a + under[i] * (1 - a)));
      out.surface = under;
    }
    return out;
  });

/** How far the view's content stands inside the window's edges. */
const margins = (selector) =>
  page.evaluate((sel) => {
    const view = document.querySelector(sel);
    const boxes = [...view.querySelectorAll("*")].map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
    return { left: Math.min(...boxes.map((r) => r.left)), right: innerWidth - Math.max(...boxes.map((r) => r.right)) };
  }, selector);
/** The view's margins once two reads agree: a drawer measured while it still slides in stands off to one side. */
async function settledMargins(selector) {
  let last = null;
  const settled = await until(async () => {
    const now = await margins(selector);
    const same = last && now.left === last.left && now.right === last.right;
    last = now;
    return same ? now : null;
  }, `${selector} in place`, 10000, { soft: true });
  return settled ?? last;
}

await runChecks(browser, async () => {
  // ---- month names follow the window's language ----
  for (const [language, names] of [
    ["en_US", ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]],
    ["zh_CN", ["1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"]],
  ]) {
    await open({ language, theme: "light" });
    await openStatistics();
    const months = await page.locator(".stats-calendar-month").allInnerTexts();
    verify(months.length > 0 && months.every((m) => names.includes(m.trim())), `${language}: the calendar names its months in the window's language`, months.join(" "));
    await closeDrawer();
  }

  // ---- the dark theme's calendar, and the views' distance from the edges ----
  await open({ language: "en_US", theme: "dark", accent_color: "berry" });
  await openStatistics();
  if (shots) await page.screenshot({ path: `${shots}/insight-statistics-dark.png` });
  const colours = await cellColours();
  const steps = [0, 1, 2, 3, 4].map((level) => contrast(colours[level], level === 0 ? colours.surface : colours[level - 1]));
  verify(steps.every((s) => s >= 1.25), "in the dark theme empty days stand out from the surface and each busier level from the one before", JSON.stringify({ colours, steps }));
  const stats = await settledMargins(".stats-view");
  await closeDrawer();
  await page.click("[data-topbar-action='favorites']");
  await page.locator(".favorites-view").waitFor({ timeout: 60000 });
  await new Promise((r) => setTimeout(r, 500));
  if (shots) await page.screenshot({ path: `${shots}/insight-favorites-dark.png` });
  const favorites = await settledMargins(".favorites-view");
  verify([stats, favorites].every((m) => m.left >= 16 && m.right >= 16), "statistics and favourites keep their content off the window's edges", JSON.stringify({ stats, favorites }));
  await closeDrawer();

  // ---- a card's action tips stay beside their card, off its neighbours ----
  await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "combined" });
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  const cards = page.locator("[data-record-card]");
  await cards.nth(1).waitFor({ timeout: 60000 });
  const strays = [];
  let seen = 0;
  for (const at of [0, 1]) {
    const card = await cards.nth(at).boundingBox();
    const actions = cards.nth(at).locator(".content-card-actions [data-action]");
    for (let i = 0; i < (await actions.count()); i += 1) {
      // The tip shown now, as its box on the screen (closed ones stay in the page, hidden).
      const shownTip = () =>
        page.evaluate(() =>
          [...document.querySelectorAll(".ant-tooltip:not(.ant-tooltip-hidden)")]
            .map((t) => ({ text: t.textContent, box: t.getBoundingClientRect().toJSON() }))
            .find((t) => t.box.width > 0 && t.box.height > 0) ?? null);
      await page.mouse.move(0, 0);
      for (let wait = 0; wait < 20 && (await shownTip()); wait += 1) await new Promise((r) => setTimeout(r, 100));
      await actions.nth(i).hover();
      let shown = null;
      for (let wait = 0; wait < 30 && !shown; wait += 1) {
        shown = await shownTip();
        if (!shown) await new Promise((r) => setTimeout(r, 100));
      }
      if (!shown) continue;
      await new Promise((r) => setTimeout(r, 250));
      const { box, text } = (await shownTip()) ?? shown;
      seen += 1;
      if (box && (box.y < card.y - 1 || box.y + box.height > card.y + card.height + 1)) strays.push({ card: at, tip: text, box, row: card });
    }
  }
  verify(seen > 0 && strays.length === 0, "the tips of a card's actions stand beside it and cover no other card", JSON.stringify({ seen, strays, actions: await cards.nth(0).locator(".content-card-actions [data-action]").count() }));
  await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });

  // ---- a dialog's main button takes the accent colour ----
  await page.click('[data-workspace-option="image"]');
  const row = page.locator("[data-history-row]").first();
  await row.waitFor({ timeout: 60000 });
  await row.hover();
  await page.click(".record-preview-overlay [data-action='annotate']");
  await page.locator(".annotation-editor[data-annotation-phase='ready'] .annotation-canvas .upper-canvas").waitFor({ timeout: 60000 });
  await page.click(".annotation-toolbar [data-tool='arrow']");
  const board = await page.locator(".annotation-canvas .upper-canvas").boundingBox();
  await page.mouse.move(board.x + board.width * 0.3, board.y + board.height * 0.5);
  await page.mouse.down();
  for (let i = 1; i <= 6; i += 1) await page.mouse.move(board.x + board.width * (0.3 + i * 0.05), board.y + board.height * 0.5);
  await page.mouse.up();
  await page.waitForSelector(".annotation-editor[data-annotation-dirty='true']", { timeout: 20000 });
  await page.click("[data-action='close-annotation']");
  const ok = page.locator(".ant-modal-confirm .ant-btn-primary");
  await ok.waitFor({ timeout: 20000 });
  const tones = await page.evaluate(() => ({
    button: getComputedStyle(document.querySelector(".ant-modal-confirm .ant-btn-primary")).backgroundColor,
    accent: (() => {
      const probe = document.createElement("span");
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--primary");
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    })(),
  }));
  await new Promise((r) => setTimeout(r, 400));
  if (shots) await page.screenshot({ path: `${shots}/insight-dialog-accent.png` });
  verify(tones.button === tones.accent, "a dialog's main button shows the accent colour", JSON.stringify(tones));
  await ok.click();
  await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });
});

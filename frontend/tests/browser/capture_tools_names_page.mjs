// The capture tools of the main window as assistive technology meets them, in headless Chromium
// through the loopback test bridge, in English and then in Chinese: every control the
// accessibility tree offers has one name, in the window's language (the screenshot output
// choice, the OCR switch, the recognition tools, the main view switch, a row's hidden tags), no
// icon's own name leaks into a button's, and Tab walks the title bar first, left to right, then
// the control bar, then the panes. Prints one line per check.
//   usage: capture_tools_names_page.mjs URL
import { readFileSync } from "node:fs";
import { bridgeFromUrl, launchChromium, runChecks, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: capture_tools_names_page.mjs URL");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
const texts = (language) => JSON.parse(readFileSync(new URL(`../../src/i18n/${language}.json`, import.meta.url), "utf8"));
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
// One image with more tags than its row has room for.
const seeded = await seedStore(bridge, { count: 1, kinds: ["ocr"], label: "names" });
const tagIds = [];
for (const name of ["a rather long first tag", "a rather long second tag", "a rather long third tag", "a rather long fourth tag"])
  tagIds.push((await bridge.invoke("create_tag", { name })).id);
await bridge.invoke("set_record_tags", { kind: "ocr", recordId: seeded.ocr[0], tagIds, aiReview: { changeIds: [] } });

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
page.setDefaultTimeout(20000);
const cdp = await page.context().newCDPSession(page);
const CONTROLS = new Set(["button", "switch", "combobox", "textbox", "searchbox", "radiogroup", "radio", "tab", "checkbox", "link", "menuitem", "slider", "spinbutton"]);

/** The named controls of the accessibility tree: role and name of each one a user can reach. */
async function controls() {
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  return nodes
    .filter((n) => !n.ignored && CONTROLS.has(n.role?.value) && (n.properties ?? []).some((p) => p.name === "focusable" && p.value.value))
    .map((n) => ({ role: n.role.value, name: String(n.name?.value ?? "").trim() }));
}

/** The focus stops Tab walks from the top of the page, until it comes round again. */
async function tabWalk() {
  const stops = [];
  for (let i = 0; i < 60; i += 1) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      const r = a.getBoundingClientRect();
      const region = a.closest("header.topbar") ? "title" : a.closest("#ocr-tools-panel") ? "controls" : a.closest(".pane[data-pane]") ? "panes" : "other";
      return { region, x: Math.round(r.left), y: Math.round(r.top), what: `${a.tagName}.${String(a.className).split(" ")[0]} ${(a.getAttribute("aria-label") ?? a.textContent ?? "").slice(0, 24)}` };
    });
    if (!at) break;
    if (stops.length && at.what === stops[0].what && at.x === stops[0].x && at.y === stops[0].y) break;
    stops.push(at);
  }
  return stops;
}

async function checkLanguage(language) {
  const t = texts(language);
  await saveSettingsPatch(bridge.invoke, { language });
  const open = async () => {
    // The address ends in its token's fragment: going to it again would not load the page anew.
    if (page.url() === "about:blank") await page.goto(url);
    else await page.reload();
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    const lang = language.replace("_", "-");
    await until(async () => (await page.evaluate(() => document.documentElement.lang)) === lang, `the ${language} page`, 20000);
  };
  await open();
  await page.click('[data-workspace-option="image"]');
  await page.locator(`[data-history-row][data-record-id="${seeded.ocr[0]}"] .record-tag-more`).waitFor({ timeout: 60000 });
  await page.locator(".screenshot-output-select").waitFor();

  const all = await controls();
  const unnamed = all.filter((c) => !c.name);
  const doubled = all.filter((c) => /(^|\s)(\S+)\s+\2(\s|$)/u.test(c.name));
  const stock = all.filter((c) => c.name === "segmented control");
  const foreign = language === "en_US" ? all.filter((c) => /\p{Script=Han}/u.test(c.name)) : [];
  verify(unnamed.length === 0 && doubled.length === 0 && stock.length === 0 && foreign.length === 0,
    `${language}: every control has one name in the window's language`, JSON.stringify({ unnamed, doubled, stock, foreign }));

  const expected = [
    ["combobox", t.screenshot_output],
    ["switch", t.settings_ocr_enabled],
    ["button", t.ocr_toolbar],
    ["radiogroup", t.mainview_label],
    ["button", t.tag_more_label?.replace("{0}", String(await page.locator(".record-tag-more").first().evaluate((b) => b.textContent.replace(/\D/g, ""))))],
  ];
  const missing = expected.filter(([role, name]) => !all.some((c) => c.role === role && c.name === name));
  verify(missing.length === 0, `${language}: the capture tools carry their own names`, JSON.stringify({ missing, all: all.map((c) => `${c.role}:${c.name}`) }));
  const leaking = await page.evaluate(() =>
    [...document.querySelectorAll("button [role=img][aria-label]")]
      .filter((icon) => !icon.closest("[aria-hidden=true]") && icon.closest("button").textContent.trim() && !icon.closest("button").hasAttribute("aria-label"))
      .map((icon) => `${icon.getAttribute("aria-label")} in ${icon.closest("button").textContent.trim()}`));
  verify(leaking.length === 0, `${language}: no icon lends its name to a button with text`, JSON.stringify(leaking));

  // Tab from the window as it opens.
  await open();
  await page.locator(".screenshot-output-select").waitFor();
  const stops = await tabWalk();
  const regions = stops.map((s) => s.region);
  const firstElsewhere = regions.findIndex((r) => r !== "title");
  const titleAfter = regions.slice(Math.max(0, firstElsewhere)).includes("title");
  const title = stops.filter((s) => s.region === "title");
  const leftToRight = title.every((s, i) => i === 0 || s.x >= title[i - 1].x);
  const controlsBeforePanes = regions.lastIndexOf("controls") < regions.indexOf("panes");
  verify(regions[0] === "title" && !titleAfter && leftToRight && controlsBeforePanes && regions.includes("panes"),
    `${language}: Tab walks the title bar left to right, then the control bar, then the panes`, stops.map((s) => `${s.region} ${s.x},${s.y} ${s.what}`).join(" > "));
  if (process.env.TESSMARK_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.TESSMARK_SCREENSHOT_DIR}/capture-tools-${language}.png` });
}

await runChecks(browser, async () => {
  await checkLanguage("en_US");
  await checkLanguage("zh_CN");
});

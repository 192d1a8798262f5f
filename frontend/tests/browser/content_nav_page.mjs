// The workspace navigation bar in headless Chromium through the loopback test bridge, against
// the real back end: number and arrow keys, reordering by dragging and Alt+arrows (stored by the
// back end), a failed save, the browse-mode switch and the host's menu, a reload, and the PDF
// view's placeholder after returning to the content tools. Prints one line per check.
import { failureCount, launchChromium, until as waitUntil, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: content_nav_page.mjs URL");
  process.exit(2);
}

const browser = await launchChromium();

const until = (check, what, ms = 15000) => waitUntil(check, what, ms, { soft: true });

const page = await browser.newPage({ viewport: { width: 1100, height: 750 } });
page.on("console", (m) => console.error(`page: ${m.text()}`));
const saves = [];
let failSave = false;
// The first settings load is held back until a workspace has been chosen.
let releaseSettings;
const settingsHeld = new Promise((resolve) => (releaseSettings = resolve));
let holdSettings = true;
await page.route("**/__ipc/invoke", async (route) => {
  let request = {};
  try {
    request = JSON.parse(route.request().postData() ?? "{}");
  } catch {}
  if (request.cmd === "load_settings" && holdSettings) await settingsHeld;
  if (request.cmd === "save_content_preferences") {
    saves.push(request.args);
    if (failSave) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "refused by the test" }) });
  }

  return route.continue();
});

const options = () => page.evaluate(() => [...document.querySelectorAll(".workspace-mode-switcher [data-workspace-option]")].map((e) => e.dataset.workspaceOption).join(","));
const selected = () => page.evaluate(() => document.querySelector(".workspace-mode-switcher .ant-segmented-item-selected [data-workspace-option]")?.dataset.workspaceOption ?? "");
const workspace = () => page.evaluate(() => document.querySelector(".app-shell").dataset.workspace);
const stored = () => page.evaluate(() => window.__TESSMARK_IPC__.invoke("get_content_preferences"));
const pageText = () => page.evaluate(() => document.body.innerText);
const optionBox = (id) =>
  page.evaluate((id) => {
    const box = document.querySelector(`[data-workspace-option="${id}"]`).closest(".ant-segmented-item").getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2, left: box.left, right: box.right };
  }, id);
// The bar takes no reorder while a save runs; the mode switch is disabled for as long.
const saveSettled = () => until(async () => (await page.evaluate(() => document.querySelector(".browse-mode-switch")?.disabled)) === false, "save settled");
// The selected option gets its mark once the bar's selection motion ends.
const focusSelected = async () => {
  await saveSettled();
  const selector = ".workspace-mode-switcher .ant-segmented-item-selected input";
  await page.waitForSelector(selector, { state: "attached", timeout: 60000 });
  await page.evaluate((selector) => document.querySelector(selector).focus(), selector);
};

try {
  await page.goto(url);
  await page.waitForSelector(".workspace-mode-switcher [data-workspace-option]", { timeout: 60000 });
  await until(async () => (await page.evaluate(() => document.querySelector(".browse-mode-switch")?.disabled)) === false, "preferences loaded");
  verify((await options()) === "image,paste,path,transfer,ai", "default order shown", await options());

  // Keys: number n chooses the n-th option; arrows cycle, wrapping at both ends. The choice is
  // made before the settings arrive (a slow start): their start page must not replace it.
  await page.keyboard.press("3");
  holdSettings = false;
  releaseSettings();
  // The window stores its look once the settings are in, in the same pass as the start page.
  await until(() => page.evaluate(() => localStorage.getItem("tessmark.appearance") !== null), "settings arrived");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  verify((await workspace()) === "path", "a choice made before the settings arrive stays", await workspace());
  await until(async () => (await workspace()) === "path" && (await selected()) === "path", "path chosen");
  verify((await workspace()) === "path" && (await selected()) === "path", "number key chooses the option");
  await page.keyboard.press("6");
  await page.waitForTimeout(200);
  verify((await workspace()) === "path", "number past the options does nothing");
  const seen = [];
  for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft"]) {
    await page.keyboard.press(key);
    await page.waitForTimeout(100);
    seen.push(await workspace());
  }
  verify(seen.join(",") === "transfer,ai,image,ai", "arrows cycle and wrap", seen.join(","));
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "typing-probe";
    document.body.append(input);
    input.focus();
  });
  await page.keyboard.type("2");
  await page.keyboard.press("ArrowLeft");
  await page.waitForTimeout(200);
  verify((await workspace()) === "ai", "number keys ignored while typing", await workspace());
  await page.evaluate(() => document.getElementById("typing-probe").remove());

  // A press that travels 4 px is a click; a real drag moves the option and the back end stores it.
  const paste = await optionBox("paste");
  await page.mouse.move(paste.x, paste.y);
  await page.mouse.down();
  await page.mouse.move(paste.x + 4, paste.y, { steps: 4 });
  await page.mouse.up();
  await until(async () => (await workspace()) === "paste", "click chose paste");
  verify((await workspace()) === "paste" && (await options()) === "image,paste,path,transfer,ai" && saves.length === 0, "a 4 px drag is a click");

  // A back end without the preferences save: every reorder must fail visibly and keep the order.
  const canSave = await page
    .evaluate(() => window.__TESSMARK_IPC__.invoke("save_content_preferences", { workspaceOrder: null, browseMode: null }))
    .then(() => true, (e) => !String(e).includes("not found"));
  if (!canSave) {
    console.log("note: this back end cannot save content preferences; the stored-order checks are left out");
    await focusSelected();
    await page.keyboard.press("Alt+ArrowRight");
    const noticed = await until(async () => (await pageText()).includes("内容浏览偏好保存失败，已保留原设置"), "save failure notice");
    await page.waitForTimeout(300);
    verify(noticed && (await options()) === "image,paste,path,transfer,ai", "failed save shows the notice and keeps the order", await options());
  } else {
    const image = await optionBox("image");
    const path = await optionBox("path");
    await page.mouse.move(image.x, image.y);
    await page.mouse.down();
    await page.mouse.move(image.x + 10, image.y, { steps: 3 });
    await page.mouse.move(path.right - 4, path.y, { steps: 8 });
    const marked = await page.evaluate(() => !!document.querySelector(".workspace-insert-mark"));
    await page.mouse.up();
    await until(async () => (await options()) === "paste,path,image,transfer,ai", "dragged order");
    await until(async () => (await stored()).workspaceOrder.join(",") === "paste,path,image,transfer,ai", "stored order");
    verify(
      marked && (await workspace()) === "paste" && (await stored()).workspaceOrder.join(",") === "paste,path,image,transfer,ai",
      "dragged option moves and the order is stored",
      `${marked} ${await workspace()} ${JSON.stringify(await stored())}`,
    );

    await focusSelected();
    await page.keyboard.press("Alt+ArrowRight");
    await until(async () => (await stored()).workspaceOrder.join(",") === "path,paste,image,transfer,ai", "Alt+Right stored");
    verify((await options()) === "path,paste,image,transfer,ai", "Alt+Right moves the current option", await options());

    failSave = true;
    await focusSelected();
    await page.keyboard.press("Alt+ArrowRight");
    const noticed = await until(async () => (await pageText()).includes("内容浏览偏好保存失败，已保留原设置"), "save failure notice");
    await until(async () => (await options()) === "path,paste,image,transfer,ai", "order back");
    verify(noticed && (await options()) === "path,paste,image,transfer,ai", "failed save shows the notice and keeps the order", await options());
    failSave = false;

    // Combined mode: the content workspaces become one option at the first one's place.
    // The notice is brief: watch for it from the click on, so a slow machine cannot miss it.
    const switchNotice = page
      .waitForFunction(() => document.body.innerText.includes("已切换为统一列表"), null, { timeout: 60000 })
      .then(() => true, () => false);
    await page.click(".browse-mode-switch");
    await until(async () => (await options()) === "content,transfer,ai", "combined options");
    const switched = await switchNotice;
    verify(switched && (await selected()) === "content" && (await stored()).browseMode === "combined", "combined mode collapses the content block", `${switched} ${await selected()}`);
    await page.keyboard.press("2");
    await until(async () => (await workspace()) === "transfer", "transfer");
    await page.keyboard.press("1");
    // The bar's selection motion takes the option's mark away while it runs, so the check keeps
    // what it saw once both had settled.
    let lastSeen = null;
    const back = await until(async () => {
      const seen = { workspace: await workspace(), selected: await selected() };
      lastSeen = seen;
      return seen.workspace === "paste" && seen.selected === "content" ? seen : null;
    }, "back to paste");
    verify(back && back.workspace === "paste" && back.selected === "content", "content returns to the last per-kind workspace", JSON.stringify(back || lastSeen));

    // The empty combined list's "add content" opens the content input's file chooser.
    const addContent = page.locator(".content-browser").getByRole("button", { name: /^添加内容$/ });
    await addContent.waitFor({ timeout: 60000 });
    const [chooser] = await Promise.all([page.waitForEvent("filechooser", { timeout: 60000 }), addContent.click()]);
    verify(chooser.isMultiple(), "the empty combined list's add-content button opens the content input's file chooser");

    // A second choice while the bar's selection motion runs, sending its thumb back to where it
    // stands (motions held still, as on a machine too busy to draw a frame): the motion still
    // ends and the option shows as selected.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
    await page.keyboard.press("2");
    const moving = await until(() => page.evaluate(() => !!document.querySelector(".workspace-mode-switcher .ant-segmented-thumb-motion-appear-active")), "selection motion");
    await page.keyboard.press("1");
    await until(async () => (await selected()) === "content", "selection after the motion", 5000);
    verify(moving && (await workspace()) === "paste" && (await selected()) === "content", "a choice that sends the motion back still marks the option", `${moving} ${await selected()}`);
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 1 });

    // A reload reads the stored mode and order back.
    await page.reload();
    await page.waitForSelector(".workspace-mode-switcher [data-workspace-option]", { timeout: 60000 });
    await until(async () => (await options()) === "content,transfer,ai", "combined after reload");
    const afterReload = await options();

    // The host's menu by Shift+F10, placed under the host's centre.
    const openMenu = async () => {
      await focusSelected();
      await page.keyboard.press("Shift+F10");
      await page.waitForSelector(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item", { timeout: 60000 });
    };
    await openMenu();
    const menu = await page.evaluate(() => {
      const host = document.querySelector(".workspace-mode-switcher").getBoundingClientRect();
      const drop = document.querySelector(".ant-dropdown:not(.ant-dropdown-hidden)");
      const box = drop.getBoundingClientRect();
      return {
        items: [...drop.querySelectorAll(".ant-dropdown-menu-item")].map((e) => e.textContent),
        dx: Math.abs(box.left - (host.left + host.width / 2)),
        dy: box.top - host.bottom,
      };
    });
    verify(
      menu.items.join("|") === "切换为按类型分开|恢复默认顺序" && menu.dx <= 24 && menu.dy >= -2 && menu.dy <= 24,
      "context menu under the host by Shift+F10",
      JSON.stringify(menu),
    );
    await page.click(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item >> text=切换为按类型分开");
    await until(async () => (await options()) === "path,paste,image,transfer,ai", "separate after reload");
    verify(afterReload === "content,transfer,ai" && (await options()) === "path,paste,image,transfer,ai", "order and mode survive a reload", `${afterReload} ${await options()}`);
    await openMenu();
    await page.click(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item >> text=恢复默认顺序");
    await until(async () => (await options()) === "image,paste,path,transfer,ai", "default order");
    verify((await stored()).workspaceOrder.join(",") === "image,paste,path,transfer,ai", "default order restored", JSON.stringify(await stored()));
  }

  // The PDF view, once visited, leaves no trace under the content workspaces.
  const mainView = (label) => page.click(`.topbar-navigation .ant-segmented-item >> text=${label}`);
  await mainView("PDF OCR");
  await until(() => page.evaluate(() => document.querySelector(".pdf-view")?.getClientRects().length > 0), "PDF view shown");
  const contentHiddenInPdf = await page.evaluate(() => document.querySelector(".main-content").getClientRects().length === 0);
  await mainView("内容工具");
  const leaks = [];
  for (const key of ["1", "2", "3", "4", "5"]) {
    await page.keyboard.press(key);
    await page.waitForTimeout(150);
    const state = await page.evaluate(() => {
      const pdf = document.querySelector(".pdf-view");
      const main = document.querySelector(".main-content").getBoundingClientRect();
      const shell = document.querySelector(".app-shell").getBoundingClientRect();
      return { pdfShown: pdf.getClientRects().length > 0, gap: Math.round(shell.bottom - main.bottom), workspace: document.querySelector(".app-shell").dataset.workspace };
    });
    if (state.pdfShown || state.gap !== 0) leaks.push(JSON.stringify(state));
  }
  verify(contentHiddenInPdf && leaks.length === 0, "PDF placeholder gone from the content tabs", `${contentHiddenInPdf} ${leaks.join(" ")}`);
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

// Browsing the combined content list in headless Chromium through the loopback test bridge, on a
// store seeded through the real commands: a loaded page draws only its new cards, hovering peeks
// at a record, clicking and arrow keys open it in the detail pane (image with its text, pasted
// text, file reference with its foldable file information), the record menu opens an image in
// the result tab, texts collected meanwhile leave the group list unread while a group made elsewhere
// shows, and a record deleted elsewhere says so. Prints one line per check.
import { bridgeFromUrl, failureCount, launchChromium, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
const count = Number(process.argv[3] ?? 120);
if (!url) {
  console.error("usage: content_browse_page.mjs URL [COUNT]");
  process.exit(2);
}


const bridge = bridgeFromUrl(url);
const seeded = await seedStore(bridge, { count, label: "browse", parallel: 4 });
console.log(`seeded ${seeded.ocr.length} images, ${seeded.paste.length} pasted texts, ${seeded.path_ref.length} file references`);
const textOf = new Map(seeded.records.map((r) => [`${r.kind}:${r.id}`, r]));

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
// Commands whose answers the test holds back (an action that keeps running).
const held = new Map();
// How often the page sent each command.
const reads = new Map();
const emit = (event, payload) => bridge.emit(event, payload);
page.on("pageerror", (e) => console.error(`page error: ${e}`));
await page.route("**/__ipc/invoke", async (route) => {
  let request = {};
  try {
    request = JSON.parse(route.request().postData() ?? "{}");
  } catch {}
  reads.set(request.cmd, (reads.get(request.cmd) ?? 0) + 1);
  if (held.has(request.cmd)) await held.get(request.cmd);
  if (request.cmd === "get_content_preferences") {
    return route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({ ok: { workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode: "combined" } }),
    });
  }
  return route.continue();
});

async function openList() {
  await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await page.waitForSelector(".content-rows .content-card", { timeout: 60000 });
}
const rows = () => page.$$eval(".content-rows > [data-row-key]", (els) => els.map((e) => ({ kind: e.dataset.kind, id: e.dataset.recordId })));
const card = (kind, id) => page.locator(`.content-rows > [data-kind='${kind}'][data-record-id='${id}']`);
const pane = () =>
  page.evaluate(() => {
    const el = document.querySelector(".pane[data-pane=left] .content-preview-pane");
    return el ? { kind: el.dataset.previewKind, id: el.dataset.previewId, pinned: el.classList.contains("pinned"), text: el.textContent } : null;
  });
// The props object React keeps on each card's element changes exactly when the card is drawn again.
const snapshotCards = () =>
  page.evaluate(() => {
    window.__cardProps = new Map();
    for (const el of document.querySelectorAll(".content-rows > .content-card")) {
      const key = Object.keys(el).find((k) => k.startsWith("__reactProps$"));
      window.__cardProps.set(el, el[key]);
    }
    return window.__cardProps.size;
  });
const redrawnCards = () =>
  page.evaluate(() => {
    const redrawn = [];
    for (const [el, props] of window.__cardProps) {
      const key = Object.keys(el).find((k) => k.startsWith("__reactProps$"));
      if (el.isConnected && el[key] !== props) redrawn.push(el.dataset.recordId);
    }
    return redrawn;
  });

try {
  await openList();

  // Render cost: a further page draws only its own cards; a change to one record redraws one card.
  {
    await page.waitForTimeout(1500);
    const before = await snapshotCards();
    await page.$eval(".content-browser-scroll", (el) => el.scrollTo({ top: el.scrollHeight }));
    await until(async () => (await rows()).length > before, "the next page");
    await page.waitForTimeout(500);
    const redrawn = await redrawnCards();
    verify(redrawn.length === 0, "a loaded page leaves the cards already shown undrawn", `${redrawn.length} of ${before} redrawn`);

    await page.$eval(".content-browser-scroll", (el) => el.scrollTo({ top: 0 }));
    await page.mouse.move(5, 790);
    await page.waitForTimeout(500);
    const shown = await snapshotCards();
    const target = (await rows()).find((r) => r.kind === "paste");
    await bridge.invoke("set_paste_favorite", { recordId: target.id, favorite: true, aiReview: { changeIds: [] } });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["paste"] } })));
    await until(async () => (await card("paste", target.id).locator("[data-action='favorite']").getAttribute("aria-label")) === "取消收藏", "the favorite shown");
    await page.waitForTimeout(500);
    const changed = await redrawnCards();
    verify(changed.length === 1 && changed[0] === target.id, "a refresh after one favorite redraws that card only", `${changed.length} of ${shown}: ${changed.slice(0, 5).join(",")}`);
  }

  // Hover peeks after a pause; leaving the list closes the peek.
  {
    const [first] = await rows();
    const box = await card(first.kind, first.id).boundingBox();
    await page.mouse.move(box.x + 100, box.y + box.height / 2);
    await until(async () => (await pane())?.id === first.id, "the peek");
    verify(!(await pane()).pinned, "hovering a card peeks at its record in the detail pane");
    await page.mouse.move(5, 790);
    await until(async () => (await pane()) === null, "the closed peek");
    verify(true, "leaving the card closes the peek");
  }

  // Clicking opens each kind in the detail pane with its header, content and the neighbours' strip.
  const all = await rows();
  const firstOf = (kind) => all.find((r) => r.kind === kind);
  {
    const image = firstOf("ocr");
    await card("ocr", image.id).click({ position: { x: 100, y: 10 } });
    await until(async () => (await pane())?.id === image.id && (await pane()).pinned, "the opened image");
    await until(
      () => page.$eval(".content-preview-pane .record-pane-image img", (img) => img.complete && img.naturalWidth > 0).catch(() => false),
      "the image in the pane",
    );
    const body = await page.textContent(".content-preview-pane .record-pane-text-body");
    const type = await page.textContent(".content-preview-pane .content-preview-type");
    const strip = await page.$$eval(".content-preview-pane .record-preview-strip-item", (items) => items.length);
    verify(body === textOf.get(`ocr:${image.id}`).text && type === "图片" && strip > 1, "an opened image shows its picture, its recognised text, its type and the neighbours", `${body} ${type} ${strip}`);
  }
  {
    const paste = firstOf("paste");
    await card("paste", paste.id).click({ position: { x: 100, y: 10 } });
    await until(async () => (await pane())?.id === paste.id, "the opened paste");
    await until(async () => ((await pane())?.text ?? "").includes(textOf.get(`paste:${paste.id}`).text), "the pasted text");
    verify((await page.textContent(".content-preview-pane .content-preview-type")) === "文本", "an opened pasted text shows its text");
  }
  {
    // The pane's menu manages the shown record's tags through the tag editor.
    await page.click(".content-preview-pane [data-action='preview-more']");
    await page.locator(".ant-dropdown:not(.ant-dropdown-hidden) .ant-dropdown-menu-item", { hasText: "管理标签" }).click();
    const editor = await until(() => page.$(".ant-popover:not(.ant-popover-hidden) .tag-editor"), "the tag editor");
    verify(editor !== null, "the detail pane's menu opens the tag editor for its record");
    await page.keyboard.press("Escape");
  }
  {
    const file = firstOf("path_ref");
    await card("path_ref", file.id).click({ position: { x: 100, y: 10 } });
    await until(async () => (await pane())?.id === file.id, "the opened file reference");
    const toggle = page.locator(".content-preview-pane .path-reference-facts-toggle");
    const path = textOf.get(`path_ref:${file.id}`).path;
    await until(async () => ((await page.textContent(".content-preview-pane .path-reference-facts")) ?? "").includes(path), "the file information");
    const expanded = await toggle.getAttribute("aria-expanded");
    await toggle.click();
    const hidden = await page.$eval(".content-preview-pane .path-reference-facts", (dl) => dl.hidden);
    const stored = await page.evaluate(() => localStorage.getItem("tessmark.path-reference-metadata-expanded"));
    await until(async () => ((await pane())?.text ?? "").includes(`browse path_ref`), "the file's content preview");
    verify(expanded === "true" && hidden && stored === "false", "the file information folds and the choice is stored", `${expanded} ${hidden} ${stored}`);
    await page.reload();
    await openList();
    await card("path_ref", file.id).click({ position: { x: 100, y: 10 } });
    await until(async () => (await pane())?.id === file.id, "the reopened file reference");
    const after = await page.locator(".content-preview-pane .path-reference-facts-toggle").getAttribute("aria-expanded");
    verify(after === "false", "the folded file information stays folded after a reload", after);
    await page.locator(".content-preview-pane .path-reference-facts-toggle").click();
  }

  // Arrow keys open the next record.
  {
    const list = await rows();
    await card(list[0].kind, list[0].id).focus();
    await page.keyboard.press("ArrowDown");
    await until(async () => (await pane())?.id === list[1].id && (await pane()).pinned, "the next record");
    verify(true, "ArrowDown opens the next record in the detail pane");
  }

  // The record menu opens an image in the result tab.
  {
    const image = firstOf("ocr");
    await card("ocr", image.id).locator("[data-action='more']").click();
    await page.click(".ant-dropdown:not(.ant-dropdown-hidden) [data-menu-id$='open']");
    await until(
      () => page.$eval(".right-pane .ant-tabs-tab-active", (tab) => tab.textContent).then((t) => t === "识别结果" || t === "结果").catch(() => false),
      "the result tab",
      10000,
    ).catch(() => null);
    const active = await page.$eval(".right-pane .ant-tabs-tab-active", (tab) => tab.textContent).catch(() => "");
    const history = await page.$eval(".right-pane .ant-tabs-tab:first-child", (tab) => tab.textContent).catch(() => "");
    verify(active !== "" && active !== history, "View OCR result opens the image in the result tab", `${active} / ${history}`);
    await page.click(".right-pane .ant-tabs-tab:first-child");
  }

  // While an action of the list runs, the workspace navigation is locked; it frees when it ends.
  {
    const paste = (await rows()).find((r) => r.kind === "paste");
    let release;
    held.set("set_paste_favorite", new Promise((r) => (release = r)));
    await card("paste", paste.id).locator("[data-action='favorite']").click();
    await until(() => page.$eval(".content-browser", (el) => el.dataset.busy === "true"), "the running action");
    const lockedNav = await page.$$eval(".workspace-mode-switcher .ant-segmented-item", (items) => items.every((i) => i.classList.contains("ant-segmented-item-disabled")));
    const modeSwitch = await page.$eval(".browse-mode-switch", (b) => b.disabled);
    await page.locator(".content-browser-scroll").focus();
    await page.keyboard.press("2");
    await page.waitForTimeout(300);
    const stayed = (await page.$(".main-content[data-option='content']")) !== null;
    held.delete("set_paste_favorite");
    release();
    await until(() => page.$eval(".content-browser", (el) => el.dataset.busy === "false"), "the finished action");
    const freed = await page.$$eval(".workspace-mode-switcher .ant-segmented-item", (items) => items.every((i) => !i.classList.contains("ant-segmented-item-disabled")));
    verify(lockedNav && modeSwitch && stayed && freed, "a running list action locks the workspace navigation until it ends", `${lockedNav} ${modeSwitch} ${stayed} ${freed}`);
  }

  // Texts collected while the list shows come in without the group list read again; a group an
  // agent makes is read once and shows with its name.
  {
    await page.waitForTimeout(500);
    reads.clear();
    const newest = () => page.$eval(".content-rows > [data-row-key]", (el) => el.textContent ?? "").catch(() => "");
    const collected = [];
    for (let i = 1; i <= 8; i++) {
      await bridge.invoke("save_text_snippet", { content: `collected burst ${i}` });
      const [latest] = (await bridge.invoke("query_active_paste_snippets", { pinnedFirst: false, cursor: null, limit: 1 })).items;
      collected.push(latest.id);
      await emit("clipboard-collection-saved", { kind: "paste", count: 1, recordIds: [latest.id] });
    }
    await until(async () => (await newest()).includes("collected burst 8"), "the last collected text on top");
    await page.waitForTimeout(800);
    const burstReads = reads.get("query_content_groups") ?? 0;
    await bridge.invoke("mutate_content_group", { mutation: { action: "create", name: "burst group", members: collected.slice(-2).map((id) => ({ kind: "paste", id })) }, aiReview: { changeIds: [] } });
    await emit("ai-workspace-changed", null);
    const named = await until(
      () => page.$$eval(".content-group-row .content-card-label", (els) => els.some((el) => el.textContent === "burst group")),
      "the new group's name in the list",
      60000,
      { soft: true },
    );
    const groupReads = (reads.get("query_content_groups") ?? 0) - burstReads;
    verify(burstReads === 0 && named && groupReads >= 1 && groupReads <= 2, "collected texts leave the group list unread; a group made elsewhere is read and named", `${burstReads} reads in the burst, ${groupReads} after the group, named ${named}`);
  }

  // A record deleted elsewhere: the open pane says it is unavailable.
  {
    const paste = (await rows()).find((r) => r.kind === "paste");
    await card("paste", paste.id).click({ position: { x: 100, y: 10 } });
    await until(async () => (await pane())?.id === paste.id, "the opened paste");
    const record = await bridge.invoke("get_content_records", { references: [{ kind: "paste", id: paste.id }], summary: true });
    await bridge.invoke("delete_paste_snippet", { path: record[0].record.path });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["paste"] } })));
    await until(async () => ((await pane())?.text ?? "").includes("内容暂时不可用，请刷新后重试"), "the unavailable record");
    verify((await card("paste", paste.id).count()) === 0, "a record deleted elsewhere leaves the list and its open pane says it is unavailable");
  }
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

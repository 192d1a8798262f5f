// The tag drawer's application rules, the annotation editor and the markdown preview in headless
// Chromium through the loopback test bridge, against the real back end. A second program
// (clip_owner, on the application's display) copies texts, so its records are attributed to it.
// Prints one line per check.
//
//   node drawer_views_page.mjs URL DISPLAY XAUTHORITY CLIP_OWNER
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgeFromUrl, dragMouse, failureCount, launchChromium, makePng, saveSettingsPatch, until, verify } from "./seed.mjs";

const [url, display, xauthority, clipOwner] = process.argv.slice(2);
if (!url || !display || !clipOwner) {
  console.error("usage: drawer_views_page.mjs URL DISPLAY XAUTHORITY CLIP_OWNER");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
const scratch = mkdtempSync(join(tmpdir(), "drawer-views-"));

await saveSettingsPatch(bridge.invoke, { clipboard_collection_enabled: true, language: "zh_CN" });
await bridge.invoke("set_source_applications_enabled", { enabled: true });
await bridge.invoke("set_clipboard_collection_enabled", { enabled: true });

// clip_owner owns the clipboard with `text` until its record is stored; answers the record id.
let copies = 0;
async function copyFromOwner(text) {
  const file = join(scratch, `copy-${++copies}.txt`);
  writeFileSync(file, text);
  const child = spawn(clipOwner, ["--text", file], { env: { ...process.env, DISPLAY: display, XAUTHORITY: xauthority ?? "" }, stdio: ["pipe", "pipe", "inherit"] });
  try {
    let last = null;
    const id = await until(async () => {
      last = await bridge.invoke("query_active_paste_snippets", {});
      const item = (last.items ?? []).find((i) => JSON.stringify(i).includes(text));
      return item?.id ?? null;
    }, `the record of "${text}"`, 30000, { soft: true });
    if (!id) throw new Error(`no record of "${text}": ${JSON.stringify(last).slice(0, 600)} ${JSON.stringify(await bridge.invoke("get_clipboard_collection_status"))}`);
    return id;
  } finally {
    child.kill();
  }
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
await page.goto(url);
await page.waitForSelector(".app-shell", { timeout: 60000 });
// A history record created through the commands, shown after a reload: its row in the history tab.
async function recordRow(record, historyTab = "历史") {
  await bridge.invoke("create_history_record", { record: { timestamp: Date.now(), promptName: null, promptText: null, model: null, versions: [], ...record }, captureId: null });
  await page.reload();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  await page.locator(`.right-pane .ant-tabs-tab:has-text("${historyTab}")`).first().click();
  const row = page.locator(`[data-history-kind=ocr] [data-record-id="${record.id}"]`);
  await row.waitFor({ timeout: 60000 });
  return row;
}
const rawKeys = () => page.evaluate(() => (document.body.innerText.match(/\b(?:app_rules|annotate|source_apps)_[a-z_]+\b/g) ?? []).join(" "));

try {
  // ---- application rules ----
  {
    const tag = await bridge.invoke("create_tag", { name: "Owner tag" });
    const firstId = await copyFromOwner("first text from the owner program");
    const source = await bridge.invoke("get_record_source_application", { kind: "paste", recordId: firstId });
    const appId = source.application.id;
    const listed = async () => (await bridge.invoke("list_source_applications")).applications.find((a) => a.id === appId);
    const item = page.locator(`[data-source-app-rules] [data-app-id="${appId}"]`);
    const editor = page.locator(".ant-modal [data-editing]");

    await page.click("[data-topbar-action='tags']");
    await page.click(".tag-manager-tabs [data-node-key='applications']");
    await item.waitFor({ timeout: 60000 });
    const before = await listed();
    await item.locator("[data-action='edit']").click();
    await editor.waitFor();
    await editor.locator(".tag-picker-option", { hasText: "Owner tag" }).click();
    await page.click("[data-action='save-rule']");
    await until(async () => (await editor.count()) === 0, "the editor closes");
    await item.locator(`[data-tag-id="${tag.id}"]`).waitFor({ timeout: 60000 });
    const added = await listed();
    verify(added.tagIds.join() === tag.id && added.rowVersion > before.rowVersion, "a rule binding a tag is added through the editor and shown on the application",
      JSON.stringify({ before, added }));

    // Edited under its version: the editor sends the version it read.
    await item.locator("[data-action='edit']").click();
    await editor.waitFor();
    await editor.locator(".ant-checkbox-wrapper", { hasText: "来源不明时按前台应用匹配" }).click();
    await page.click("[data-action='save-rule']");
    await until(async () => (await editor.count()) === 0, "the editor closes");
    const edited = await until(async () => { const a = await listed(); return a.allowInferred ? a : null; }, "the edited rule");
    verify(edited.rowVersion > added.rowVersion && edited.tagIds.join() === tag.id, "the rule is edited under its version", JSON.stringify(edited));

    // Another window changes the rule while the editor is open: the save is refused with the conflict text.
    await item.locator("[data-action='edit']").click();
    await editor.waitFor();
    await bridge.invoke("save_source_application_rule", { appId, path: edited.path, expectedRowVersion: edited.rowVersion, tagIds: [tag.id], excluded: false, allowInferred: false });
    await page.click("[data-action='save-rule']");
    const conflict = await until(() => page.locator("[data-rule-error]").textContent().catch(() => null), "the conflict text");
    verify(conflict.includes("规则或标签已发生变化，请取消后刷新列表再编辑") && (await editor.count()) === 1, "a save over a newer version is refused with the conflict text and keeps the editor open", conflict);
    await page.locator(".ant-modal-footer button", { hasText: "取" }).first().click();
    await until(async () => (await editor.count()) === 0, "the editor closes");

    // A record the program copies now carries the bound tag, and the content list shows it.
    const secondId = await copyFromOwner("second text from the owner program");
    const tags = await until(async () => {
      const ids = await bridge.invoke("get_records_tag_ids", { kind: "paste", recordIds: [secondId] });
      return (ids?.[secondId] ?? []).includes(tag.id) ? ids[secondId] : null;
    }, "the record's tag", 20000, { soft: true });
    verify(tags && tags.includes(tag.id), "a record attributed to the program gets the rule's tag", JSON.stringify(tags));

    // Removed: no tag, not excluded, no inferred matching.
    await until(async () => (await listed()).rowVersion > edited.rowVersion, "the other window's change listed");
    await item.locator("[data-action='edit']").click();
    await editor.waitFor();
    await editor.locator(".tag-picker-option", { hasText: "Owner tag" }).click();
    await page.click("[data-action='save-rule']");
    await until(async () => (await editor.count()) === 0, "the editor closes");
    const removed = await until(async () => { const a = await listed(); return a.tagIds.length === 0 ? a : null; }, "the removed rule");
    await until(async () => (await item.locator("[data-tag-id]").count()) === 0, "the tag leaves the list");
    verify(!removed.excluded && !removed.allowInferred && removed.tagIds.length === 0, "the rule is removed and the application is listed without it", JSON.stringify(removed));
    const keys = await rawKeys();
    verify(keys === "", "the rules section shows no raw message keys in Chinese", keys);
    await page.keyboard.press("Escape");
  }

  // ---- annotation ----
  {
    const grey = [200, 200, 200];
    const png = makePng(240, 160, () => grey);
    const saved = await bridge.invokeRaw("save_ocr_image_binary", png, { "x-ocr-filename": "annotate-me.png" });
    const row = await recordRow({ id: "annotate-me", result: "an image to annotate", engine: "local", imagePath: saved.path, imageAssetFilePk: saved.assetFilePk });
    await row.hover();
    await page.click(".record-preview-overlay [data-action='annotate']");
    await page.waitForSelector(".annotation-editor[data-annotation-phase='ready']", { timeout: 60000 });
    const box = await page.locator(".annotation-canvas .upper-canvas").boundingBox();
    const zoom = await page.evaluate(() => {
      const c = document.querySelector(".annotation-canvas .lower-canvas");
      return c.getBoundingClientRect().width / (240 + 2 * 24);
    });
    // Scene point (x, y) of the image (padding 24) on screen.
    const at = (x, y) => [box.x + (24 + x) * zoom, box.y + (24 + y) * zoom];
    const drag = (from, to) => dragMouse(page, from, to);
    // A rectangle callout around (20..100, 20..70) with its label below it.
    await page.click("[data-tool='callout']");
    await drag(at(20, 20), at(100, 70));
    await drag(at(60, 80), at(140, 120));
    await page.keyboard.type("Box");
    await page.keyboard.press("Control+Enter");
    // An arrow from (200, 30) back to (150, 60), and a text at (195, 95).
    await page.click("[data-tool='arrow']");
    await drag(at(200, 30), at(150, 60));
    await page.click("[data-tool='text']");
    await page.mouse.click(...at(195, 95));
    await page.keyboard.type("Note");
    await page.keyboard.press("Control+Enter");
    // A mosaic stroke across the lower left of the image.
    const objects = () => page.evaluate(() => Number(document.querySelector(".annotation-editor")?.dataset.annotationObjects ?? 0));
    const drawn = await objects();
    await page.click("[data-tool='mosaic']");
    await drag(at(10, 140), at(90, 150));
    await until(async () => (await objects()) === drawn + 1, "the mosaic stroke");
    await page.click("[data-action='save-annotation']");
    await page.waitForSelector(".annotation-editor[data-annotation-dirty='false']", { timeout: 60000 });
    const toastText = await until(() => page.locator(".ant-message").textContent().catch(() => null), "the saved message");
    verify(toastText.includes("标注已保存，原图未改动"), "saving the annotation says the original is unchanged", toastText);

    const doc = await bridge.invoke("get_image_annotation_document", { sourceAssetFilePk: saved.assetFilePk });
    const record = await bridge.invoke("get_history_record", { recordId: "annotate-me" });
    const rendered = await bridge.invoke("read_image_file_binary", { path: doc.renderedPath });
    const original = await bridge.invoke("read_image_file_binary", { path: record.imagePath });
    const measure = (bytes) => page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(bitmap, 0, 0);
      const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      let red = 0, other = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i] > 230 && data[i + 1] < 110 && data[i + 2] < 110) red += 1;
        else if (!(data[i] === 200 && data[i + 1] === 200 && data[i + 2] === 200)) other += 1;
      }
      return { width: bitmap.width, height: bitmap.height, red, other };
    }, Buffer.from(bytes).toString("base64"));
    const after = await measure(rendered);
    const kept = await measure(original);
    const kinds = doc.documentJson.objects.map((o) => o.data?.kind).join();
    verify(record.hasAnnotation === true && ["callout", "arrow", "text", "mosaic"].every((k) => kinds.includes(k)) && doc.renderedPath !== record.imagePath,
      "the annotated image is stored as the record's edited version with its document", JSON.stringify({ has: record.hasAnnotation, kinds, texts: doc.documentJson.objects.map((o) => o.text ?? "") }));
    verify(after.width >= 240 && after.height >= 160 && after.red > 200, "the rendered version holds the drawn rectangle, arrow and text", JSON.stringify(after));
    verify(kept.width === 240 && kept.height === 160 && kept.red === 0 && kept.other === 0 && Buffer.compare(Buffer.from(original), png) === 0,
      "the original image stays readable and unchanged", JSON.stringify(kept));
    const keys = await rawKeys();
    verify(keys === "", "the annotation editor shows no raw message keys in Chinese", keys);

    // The pane shows the edited version by default and switches to the original.
    await page.click("[data-action='close-annotation']");
    await page.waitForSelector(".annotation-editor", { state: "detached", timeout: 60000 });
    await page.mouse.move(5, 400);
    await row.hover();
    const shown = await until(() => page.$eval(".record-preview-overlay [data-image-version]", (el) => el.dataset.imageVersion).catch(() => null), "the pane's image");
    const edgeWidth = await page.$eval(".record-preview-overlay [data-image-version] img", (img) => img.naturalWidth).catch(() => 0);
    await page.locator(".record-preview-overlay .ant-segmented-item", { hasText: "原图" }).click();
    const switched = await until(() => page.$eval(".record-preview-overlay [data-image-version]", (el) => (el.dataset.imageVersion === "original" ? "original" : null)).catch(() => null), "the original", 5000, { soft: true });
    verify(shown === "edited" && edgeWidth === after.width && switched === "original", "the image pane shows the edited version first and switches to the original", `${shown} ${edgeWidth} ${switched}`);
    await page.mouse.move(5, 400);
  }

  // ---- markdown preview ----
  {
    const text = [
      "Heading line",
      "",
      "| name | value |",
      "| --- | --- |",
      "| alpha | 1 |",
      "",
      '<img src=x onerror="window.__pwnedImage=1">',
      "",
      "[run me](javascript:window.__pwnedLink=1) and [mail](mailto:someone@example.com)",
      "",
      "<script>window.__pwnedScript=1</script><mark>kept</mark>",
      "• bullet item",
    ].join("\n");
    const row = await recordRow({ id: "markdown-me", result: text, engine: "ollama", model: "vision-test" });
    await row.click();
    await page.waitForSelector(".ocr-result-markdown table", { timeout: 60000 });
    const facts = await page.evaluate(() => {
      const root = document.querySelector(".ocr-result-markdown");
      const links = [...root.querySelectorAll("a")].map((a) => ({ text: a.textContent, href: a.getAttribute("href") }));
      return {
        cells: [...root.querySelectorAll("td")].map((td) => td.textContent).join(),
        imgSrc: [...root.querySelectorAll("img")].map((i) => i.getAttribute("src") ?? "none").join(),
        handlers: [...root.querySelectorAll("*")].some((el) => [...el.attributes].some((a) => a.name.startsWith("on"))),
        scripts: root.querySelectorAll("script").length,
        links,
        mark: root.querySelector("mark")?.textContent ?? null,
        bullet: root.querySelector("li")?.textContent ?? null,
        pwned: [window.__pwnedImage, window.__pwnedLink, window.__pwnedScript].some(Boolean),
      };
    });
    verify(facts.cells === "alpha,1", "the markdown table renders", facts.cells);
    verify(!facts.handlers && facts.scripts === 0 && !facts.pwned && !/x/.test(facts.imgSrc), "no script of the record reaches the page: no handler, no script element, no image source",
      JSON.stringify(facts));
    const run = facts.links.find((l) => l.text === "run me"), mail = facts.links.find((l) => l.text === "mail");
    verify(run && run.href === null && mail?.href === "mailto:someone@example.com", "a javascript: link loses its address, a mail link keeps it", JSON.stringify(facts.links));
    verify(facts.mark === "kept" && facts.bullet === "bullet item", "allowed raw HTML and bullet lines render", JSON.stringify(facts));
  }

  // ---- the other language ----
  {
    await saveSettingsPatch(bridge.invoke, { language: "en_US" });
    await page.reload();
    await page.waitForSelector(".app-shell", { timeout: 60000 });
    await page.click("[data-topbar-action='tags']");
    await page.click(".tag-manager-tabs [data-node-key='applications']");
    await page.waitForSelector("[data-source-app-rules] [data-app-id]", { timeout: 60000 });
    const rules = await page.locator("[data-source-app-rules]").textContent();
    await page.keyboard.press("Escape");
    await page.locator('.right-pane .ant-tabs-tab:has-text("History")').first().click();
    const row = page.locator(`[data-history-kind=ocr] [data-record-id="annotate-me"]`);
    await row.waitFor({ timeout: 60000 });
    await row.hover();
    await page.click(".record-preview-overlay [data-action='annotate']");
    // Reopening loads the stored document as well, which on a loaded machine takes a while; a
    // failed load says what it showed instead of timing out.
    const phase = await page.waitForFunction(() => {
      const phase = document.querySelector(".annotation-editor")?.dataset.annotationPhase;
      return phase === "ready" || phase === "failed" ? phase : null;
    }, null, { timeout: 60000 }).then((handle) => handle.jsonValue());
    // The alert as it is now: a locator would wait its whole timeout for an alert that is not there.
    const alert = await page.evaluate(() => document.querySelector(".annotation-editor .ant-alert")?.textContent ?? "");
    verify(phase === "ready", "the annotation editor opens the stored annotation again", `${phase} ${alert}`);
    const keys = await rawKeys();
    verify(keys === "" && rules.includes("App rules"), "English shows no raw message keys in the rules section and the editor", `${keys} ${rules.slice(0, 80)}`);
  }
} catch (error) {
  verify(false, "the page script ran to its end", String(error?.stack ?? error));
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

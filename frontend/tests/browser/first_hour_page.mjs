// What a new user meets in the first hour, at the smallest window size (900 × 550), in English
// and in Chinese, in headless Chromium through the loopback test bridge: a record restored from
// the archive keeps its own time, a private record selected in a list takes no other record's
// text into the preview, tags with room show as chips, counts read in the language's plural
// ("1 line"), the history export leaves private records out unless asked, a delete's undo stays
// offered long enough, the archive's search box keeps its width, the statistics show the year's
// calendar, Linux shows no administrator choices, a capture journal switched off is not
// "Running", no maker link or code shows without a configured address, a write refused over
// unreviewed AI changes says so in a sentence, tooltips close once the pointer has left and
// never cover an open drop-down's options, the tag filter's options hide the rows behind them and
// name the system tags in the language, a private card keeps its time on one line, a group made
// from the paste list opens with its members in one row, and files imported together take their
// group's one number at once.
// Screenshots go to the folder given after the address. Prints one line per check.
//   usage: first_hour_page.mjs URL SCREENSHOT_DIR
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { bridgeFromUrl, launchChromium, runChecks, saveSettingsPatch, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
const shots = process.argv[3];
if (!url || !shots) {
  console.error("usage: first_hour_page.mjs URL SCREENSHOT_DIR");
  process.exit(2);
}
const bridge = bridgeFromUrl(url);
const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 900, height: 550 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));

const TEXTS = { open: "Alpaca open note 31", secret: "Secret vault code 8842", restored: "Restored heron memo 17" };
const LABELS = {
  en_US: { paste: "Pasted content", images: "Image tools", restored: "Restored" },
  zh_CN: { paste: "粘贴内容", restored: "恢复" },
};

async function openApp(language) {
  await saveSettingsPatch(bridge.invoke, { language, startup_page: "paste" });
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await page.waitForSelector(".app-shell", { timeout: 60000 });
}
const shot = (name) => page.screenshot({ path: join(shots, `first-hour-${name}.png`) });
const row = (id) => page.locator(`[data-history-kind=paste] [data-record-id="${id}"]`);

await runChecks(browser, async () => {
  // ---- seed: three pasted texts, the second private, the third archived and restored ----
  const ids = {};
  for (const [key, text] of Object.entries(TEXTS)) {
    await bridge.invoke("save_text_snippet", { content: text });
    const listed = await bridge.invoke("query_active_paste_snippets", {});
    const items = Array.isArray(listed) ? listed : (listed.items ?? []);
    ids[key] = items.find((i) => i.preview === text)?.id;
  }
  if (!ids.open || !ids.secret || !ids.restored) throw new Error(`seeded ids: ${JSON.stringify(ids)}`);
  await bridge.invoke("set_record_tags", { kind: "paste", recordId: ids.secret, tagIds: ["system:private"], aiReview: { changeIds: [] } });
  const reference = [{ kind: "paste", id: ids.restored }];
  await bridge.invoke("set_content_archive", { references: reference, archived: true, aiReview: { changeIds: [] } });
  // The restore comes seconds after the record was made, so the two times differ on screen.
  await new Promise((r) => setTimeout(r, 2100));
  await bridge.invoke("set_content_archive", { references: reference, archived: false, aiReview: { changeIds: [] } });
  const restored = (await bridge.invoke("get_content_records", { references: reference, summary: true }))[0]?.record ?? {};
  // Two tags on the open record, which its row has room for.
  const tags = [];
  for (const name of ["alpha", "beta"]) tags.push((await bridge.invoke("create_tag", { name })).id);
  await bridge.invoke("set_record_tags", { kind: "paste", recordId: ids.open, tagIds: tags, aiReview: { changeIds: [] } });
  // An image record, whose delete offers an undo.
  const image = (await seedStore(bridge, { count: 1, kinds: ["ocr"], label: "undo" })).ocr[0];

  for (const language of ["en_US", "zh_CN"]) {
    const label = LABELS[language];
    await openApp(language);
    await page.click(`.workspace-mode-switcher .ant-segmented-item:has-text("${label.paste}")`);
    await row(ids.restored).waitFor({ timeout: 60000 });

    // ---- a restored record shows its own time ----
    const times = await page.evaluate(
      ({ created, restoredAt }) => {
        const f = (ms) => {
          const d = new Date(ms);
          const two = (n) => String(n).padStart(2, "0");
          return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
        };
        return { created: f(created), restored: f(restoredAt) };
      },
      { created: restored.createdAt, restoredAt: restored.restoredAt },
    );
    const shown = await row(ids.restored).locator(".history-row-time").textContent();
    verify(
      times.created !== times.restored && shown.startsWith(times.created) && shown.includes(label.restored),
      `${language}: a record restored from the archive shows its own time, marked as restored`,
      JSON.stringify({ shown, times }),
    );

    // ---- counts take the language's plural: a one-line text reads "1 line" ----
    const rowText = (await row(ids.open).locator("span").allTextContents()).join(" | ");
    verify(
      language === "en_US" ? /(^| )1 line( |$)/.test(rowText) && !rowText.includes("1 lines") : rowText.includes("1 行"),
      `${language}: a one-line text's row counts "1 line" in the language's plural`,
      rowText,
    );

    // ---- tags with room to spare show as chips, not behind "+N" ----
    const chips = await until(
      () => row(ids.open).evaluate((e) => ({ chips: e.querySelectorAll(".record-tag-strip > .record-tag-chip").length, more: e.querySelectorAll(".record-tag-more").length, width: e.getBoundingClientRect().width })).then((c) => (c.chips + c.more > 0 ? c : null)),
      "the open record's tags",
    );
    verify(chips.chips === 2 && chips.more === 0, `${language}: a row with room shows both its tags, not "+N"`, JSON.stringify(chips));

    // ---- a private record selected after another takes none of its text into the preview ----
    await row(ids.open).click();
    const opened = await until(() => page.$eval(".record-preview-overlay.pinned", (e) => e.textContent).catch(() => null), "the pinned preview");
    await row(ids.secret).click();
    await page.waitForTimeout(600);
    const after = await page.$eval(".record-preview-overlay", (e) => e.textContent).catch(() => "");
    verify(
      opened.includes(TEXTS.open) && !after.includes(TEXTS.open) && !after.includes(TEXTS.secret),
      `${language}: selecting a private record leaves no other record's text in the preview`,
      JSON.stringify({ opened: opened.slice(0, 80), after: after.slice(0, 80) }),
    );
    await shot(`${language}-paste-list`);

    // ---- a tooltip left open does not cover the options of a drop-down opened meanwhile ----
    await page.hover(".topbar [data-topbar-action=settings]");
    await page.waitForSelector(".ant-tooltip:not(.ant-tooltip-hidden)", { state: "visible", timeout: 60000 });
    await page.focus(".history-tag-filter input");
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option", { state: "visible", timeout: 60000 });
    await page.waitForTimeout(400);
    const covered = await page.evaluate(() => [...document.querySelectorAll(".ant-tooltip")].filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden").map((e) => e.textContent));
    await shot(`${language}-dropdown-open`);
    verify(covered.length === 0, `${language}: no tooltip shows over an open drop-down's options`, JSON.stringify(covered));
    // The option list hides the rows behind it, and names the system tags in the user's language.
    const options = await page.evaluate(() => {
      const list = document.querySelector(".ant-select-dropdown:not(.ant-select-dropdown-hidden)");
      const alpha = (colour) => (/^rgba\(/.test(colour) ? Number(colour.split(",")[3].replace(")", "")) : 1);
      return { alpha: alpha(getComputedStyle(list).backgroundColor), names: [...list.querySelectorAll(".ant-select-item-option")].map((e) => e.textContent) };
    });
    verify(
      options.alpha === 1 && options.names.includes(language === "en_US" ? "Private" : "隐私") && (language === "en_US" || !options.names.includes("Private")),
      `${language}: the tag filter's options lie on an opaque list and name the system tags in the language`,
      JSON.stringify(options),
    );
    await page.keyboard.press("Escape");
    await page.mouse.move(5, 540);

    // ---- a tooltip closes once the pointer has left, even when the leave never arrives ----
    await page.hover(".topbar [data-topbar-action=stats]");
    await page.waitForSelector(".ant-tooltip:not(.ant-tooltip-hidden)", { state: "visible", timeout: 60000 });
    // As the window system may do (the pointer leaves through a window of its own): no leave event.
    await page.evaluate(() => {
      window.__swallowLeave = (e) => e.stopImmediatePropagation();
      for (const type of ["mouseout", "mouseleave", "pointerout", "pointerleave"]) window.addEventListener(type, window.__swallowLeave, true);
    });
    await page.mouse.move(450, 300);
    await page.waitForTimeout(1000);
    const stayed = await page.evaluate(() => [...document.querySelectorAll(".ant-tooltip")].filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden").map((e) => e.textContent));
    await page.evaluate(() => {
      for (const type of ["mouseout", "mouseleave", "pointerout", "pointerleave"]) window.removeEventListener(type, window.__swallowLeave, true);
    });
    verify(stayed.length === 0, `${language}: a tooltip closes once the pointer has left its control`, JSON.stringify(stayed));

    // ---- a delete's undo is still offered after 5 s, and for as long as the pointer rests on it ----
    if (language === "en_US") {
      await page.click(`.workspace-mode-switcher .ant-segmented-item:has-text("${label.images}")`);
      const imageRow = page.locator(`[data-history-kind=ocr] [data-record-id="${image}"]`);
      await imageRow.waitFor({ timeout: 60000 });
      const undone = [];
      for (const rest of [false, true]) {
        await imageRow.locator(".history-row-menu").click();
        await page.click('.ant-dropdown:not(.ant-dropdown-hidden):not([class*="-leave"]) .ant-dropdown-menu-item:has-text("Delete"):visible');
        await page.click(".content-delete-confirm .content-delete-ok");
        await page.waitForSelector(".content-undo-toast .content-undo-action", { timeout: 60000 });
        if (rest) await page.hover(".content-undo-toast");
        else await page.mouse.move(5, 540);
        await page.waitForTimeout(rest ? 9500 : 5000);
        if (rest) await shot(`${language}-undo`);
        const offered = (await page.$(".content-undo-toast .content-undo-action")) !== null;
        if (offered) await page.click(".content-undo-toast .content-undo-action");
        undone.push(offered && (await until(async () => (await imageRow.count()) === 1, "the deleted record back", 60000, { soft: true })));
      }
      verify(undone.every(Boolean), `${language}: a delete's undo works after 5 s and after 9.5 s with the pointer on it`, JSON.stringify(undone));
    }

    // ---- the export leaves private records out unless the user lets them in ----
    await page.click(".topbar [data-topbar-action=settings]");
    await page.click(".dialog-settings [data-settings-nav='data']");
    await page.waitForSelector("[data-data-panel='export'] [data-export-private-note]", { timeout: 60000 });
    const estimate = () => page.textContent("[data-export-estimate]");
    const note = await page.textContent("[data-export-private-note]");
    await until(async () => /\b3\b/.test(await estimate()), "the estimate without the private record", 60000, { soft: true });
    const without = await estimate();
    await page.locator("[data-export-private-note]").scrollIntoViewIfNeeded();
    await shot(`${language}-export`);
    await page.click("[data-export-include-private]");
    await until(async () => /\b4\b/.test(await estimate()), "the estimate with the private record", 60000, { soft: true });
    const withPrivate = await estimate();
    const noteWith = await page.textContent("[data-export-private-note]");
    verify(
      /\b3\b/.test(without) && /\b4\b/.test(withPrivate) && note !== noteWith && note.length > 20,
      `${language}: the export says it leaves private records out and counts them only when included`,
      JSON.stringify({ note, without, withPrivate, noteWith }),
    );

    // ---- at this size the statistics show the whole year's calendar ----
    await page.keyboard.press("Escape");
    await page.click(".topbar [data-topbar-action=stats]");
    const calendar = page.locator(".stats-calendar-body:visible").first();
    await calendar.waitFor({ timeout: 60000 });
    const fit = await calendar.evaluate((e) => {
      const box = e.getBoundingClientRect();
      return { scroll: e.scrollWidth, client: e.clientWidth, right: box.right, bottom: box.bottom, width: innerWidth, height: innerHeight };
    });
    await shot(`${language}-statistics`);
    verify(fit.scroll <= fit.client + 1 && fit.right <= fit.width && fit.bottom <= fit.height, `${language}: the statistics show the whole year's calendar at 900 × 550`, JSON.stringify(fit));
    await page.keyboard.press("Escape");
    await page.click(".topbar [data-topbar-action=settings]");

    // ---- at this size the archive's search box keeps a usable width ----
    await page.keyboard.press("Escape");
    await page.click(".topbar [data-topbar-action=archive]");
    const search = page.locator(".archive-search input:visible").first();
    await search.waitFor({ timeout: 60000 });
    const searchWidth = await search.evaluate((e) => e.getBoundingClientRect().width);
    await shot(`${language}-archive`);
    verify(searchWidth >= 120, `${language}: the archive's search box is no stub at 900 × 550`, String(searchWidth));
    await page.keyboard.press("Escape");
    await page.click(".topbar [data-topbar-action=settings]");

    // ---- Linux offers no administrator start; a capture journal switched off is not "Running" ----
    await page.click(".dialog-settings [data-settings-nav='general']");
    await page.waitForSelector(".dialog-settings [data-settings-content='general']", { timeout: 60000 });
    const general = await page.textContent(".dialog-settings [data-settings-content='general']");
    const admin = language === "en_US" ? /administrator|privilege/i : /管理员|权限/;
    verify(general.length > 100 && !admin.test(general), `${language}: the General tab offers no administrator start, relaunch or privilege row`, general.slice(0, 200));
    await page.click(".dialog-settings [data-settings-nav='maintenance']");
    await page.locator(".dialog-settings .settings-maintenance :is(.ant-segmented-item, .ant-tabs-tab):visible").nth(1).click();
    const journal = page.locator("[data-setting=capture_diagnostics_enabled]");
    await journal.waitFor({ timeout: 60000 });
    if ((await journal.getAttribute("aria-checked")) === "true") await journal.click();
    await until(async () => (await journal.getAttribute("aria-checked")) === "false", "the capture journal switched off");
    const badge = await page.textContent("[data-settings-panel=capture-diagnostics] [data-diagnostics-writer]");
    await page.locator("[data-settings-panel=capture-diagnostics]").scrollIntoViewIfNeeded();
    await shot(`${language}-capture-sessions`);
    verify(!/Running|运行中/.test(badge) && badge.length > 0, `${language}: the capture sessions badge does not say running while its switch is off`, badge);

    // ---- the maker's links, channel and tip codes show only where configured (none here) ----
    await page.click(".dialog-settings [data-settings-nav='about']");
    await page.waitForSelector("[data-settings-panel=creator]", { timeout: 60000 });
    const creator = await page.evaluate(() => {
      const panel = document.querySelector("[data-settings-panel=creator]");
      return { links: panel.querySelectorAll("[data-creator-link]").length, channel: !!panel.querySelector("[data-creator-channel]"), codes: panel.querySelectorAll("svg[role=img], .settings-qr-button").length, text: panel.textContent };
    });
    await shot(`${language}-creator`);
    await page.keyboard.press("Escape");
    await page.click(".topbar [data-topbar-action=support]");
    await page.waitForSelector(".support-dialog", { timeout: 60000 });
    const support = await page.evaluate(() => ({ codes: document.querySelectorAll(".support-dialog .support-codes, .support-dialog figure").length, text: document.querySelector(".support-dialog").textContent }));
    await shot(`${language}-support`);
    verify(
      creator.links === 0 && !creator.channel && creator.codes === 0 && support.codes === 0 && !/tessmark\.app/.test(creator.text + support.text),
      `${language}: no maker link, channel or tip code shows without a configured address`,
      JSON.stringify({ creator: { ...creator, text: creator.text.slice(0, 120) }, support: support.codes }),
    );
    await page.keyboard.press("Escape");
  }
  // ---- a group made from the paste list opens in a browser whose members sit in one row ----
  const GROUP_LABELS = { en_US: { group: "Group", create: "Create group" }, zh_CN: { group: "组合", create: "创建组合" } };
  for (const language of ["en_US", "zh_CN"]) {
    const words = GROUP_LABELS[language];
    const members = [];
    for (const n of [1, 2]) {
      const text = `Grouped kestrel ${language} ${n}`;
      await bridge.invoke("save_text_snippet", { content: text });
      const listed = await bridge.invoke("query_active_paste_snippets", {});
      members.push((Array.isArray(listed) ? listed : (listed.items ?? [])).find((i) => i.preview === text)?.id);
    }
    await openApp(language);
    await page.click("[data-workspace-option='paste']");
    await row(members[1]).waitFor({ timeout: 60000 });
    await row(members[1]).locator(".history-row-menu").click();
    await page.click(`.ant-dropdown:not(.ant-dropdown-hidden):not([class*="-leave"]) .ant-dropdown-menu-item:has-text("${words.group}"):visible`);
    await row(members[0]).click();
    await page.click(`.group-draft-bar button:has-text("${words.create}")`);
    const rail = await until(
      () =>
        page.evaluate(() => {
          const items = [...document.querySelectorAll(".content-group-preview .content-group-rail-item")];
          const bar = document.querySelector(".content-group-preview .content-group-rail-bar");
          if (items.length < 2 || !bar) return null;
          return { tops: items.map((e) => Math.round(e.getBoundingClientRect().top)), barHeight: Math.round(bar.getBoundingClientRect().height), display: getComputedStyle(bar).display };
        }),
      "the opened group's member rail",
    );
    await shot(`${language}-group-browser`);
    verify(
      rail.display === "flex" && rail.tops.every((top) => top === rail.tops[0]) && rail.barHeight < 100,
      `${language}: the group browser opened from the paste list shows its members in one row`,
      JSON.stringify(rail),
    );
    await page.click(".content-group-preview .content-preview-header > button");
  }

  // ---- files imported together are numbered as one group even when the list read them first ----
  // The group answer is held back, so the list has read the new records before they are grouped.
  const importDir = join(shots, "..", "imported");
  mkdirSync(importDir, { recursive: true });
  const imported = ["osprey notes.txt", "plover notes.txt"].map((name) => {
    const file = join(importDir, name);
    writeFileSync(file, `${name}\n`);
    return file;
  });
  await openApp("en_US");
  await page.route("**/__ipc/invoke", async (route) => {
    let request = {};
    try {
      request = JSON.parse(route.request().postData() ?? "{}");
    } catch {}
    if (request.cmd === "mutate_content_group") await new Promise((r) => setTimeout(r, 2500));
    return route.continue();
  });
  await page.click("[data-workspace-option='path']");
  await page.waitForSelector(".path-input", { timeout: 60000 });
  await page.evaluate(
    ([paths, sizes]) => {
      const transfer = new DataTransfer();
      paths.forEach((path, i) => transfer.items.add(new File([new Uint8Array(sizes[i])], path.split("/").pop(), { type: "text/plain" })));
      transfer.setData("text/uri-list", paths.map((path) => `file://${path.split("/").map(encodeURIComponent).join("/")}`).join("\r\n"));
      const target = document.querySelector(".path-input");
      for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    },
    [imported, imported.map((file) => statSync(file).size)],
  );
  const fileRows = page.locator("[data-history-kind=path_ref] [data-record-id]");
  const numbersOf = () => fileRows.locator(".history-row-number").allTextContents();
  const early = await until(async () => ((await numbersOf()).length === 2 ? numbersOf() : null), "the imported file references listed");
  await until(async () => (await bridge.invoke("query_content_groups", {})).some((g) => g.members.length === 2 && g.members.every((m) => m.kind === "path_ref")), "the import's group");
  const grouped = await until(async () => {
    const shown = await numbersOf();
    return shown.length === 2 && shown[0] === shown[1] ? shown : null;
  }, "both imported files under the group's number", 30000, { soft: true });
  await shot("en_US-imported-group");
  verify(Boolean(grouped), "files imported together share their group's number in the file references list without a reload", JSON.stringify({ early, now: await numbersOf() }));
  await page.unroute("**/__ipc/invoke");

  // ---- a write the store refuses over unreviewed AI changes says so in a sentence, not a code ----
  // The store's refusal is a SQLite abort carrying the code; it is answered here for the favourite
  // write, as the store answers it when the record has an AI change not yet reviewed.
  await bridge.invoke("save_content_preferences", { workspaceOrder: ["image", "paste", "path", "transfer", "ai"], browseMode: "combined" });
  await page.route("**/__ipc/invoke", async (route) => {
    let request = {};
    try {
      request = JSON.parse(route.request().postData() ?? "{}");
    } catch {}
    if (request.cmd === "set_paste_favorite") return route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "SQLite error: AI_REVIEW_REQUIRED" }) });
    return route.continue();
  });
  const refusal = { en_US: /AI changes you have not reviewed/, zh_CN: /尚未确认的 AI 改动/ };
  for (const language of ["en_US", "zh_CN"]) {
    await openApp(language);
    await page.click("[data-workspace-option='content']", { timeout: 60000 });
    // A private card keeps its time on one line, clear of its number and its reveal button.
    const privateCard = page.locator(`.content-rows .content-card[data-record-id="${ids.secret}"]`);
    await privateCard.waitFor({ timeout: 60000 });
    await privateCard.scrollIntoViewIfNeeded();
    const layout = await privateCard.evaluate((e) => {
      const box = (selector) => e.querySelector(selector)?.getBoundingClientRect() ?? null;
      const time = e.querySelector(".content-card-time");
      const [number, toggle] = [box(".content-card-number"), box(".content-card-private-toggle")];
      const apart = !number || !toggle || number.right <= toggle.left || toggle.right <= number.left;
      const oneLine = !!time && time.getBoundingClientRect().height < parseFloat(getComputedStyle(time).fontSize) * 2;
      return { oneLine, height: time?.getBoundingClientRect().height, apart, label: e.querySelector(".content-card-label")?.textContent };
    });
    await shot(`${language}-private-card`);
    verify(layout.oneLine && layout.apart, `${language}: a private card's time stays on one line beside its number in the combined list`, JSON.stringify(layout));
    const card = page.locator(".content-rows .content-card").filter({ hasText: TEXTS.restored });
    await card.locator("[data-action=favorite]").click({ timeout: 60000 });
    const said = await until(() => page.$$eval(".ant-message-notice, .ant-notification-notice", (els) => els.map((e) => e.innerText).join(" | ")).then((t) => t || null), "the refusal");
    await shot(`${language}-ai-review-refusal`);
    verify(
      !said.includes("AI_REVIEW_REQUIRED") && !said.includes("SQLite") && refusal[language].test(said),
      `${language}: a write refused over unreviewed AI changes says so in a sentence`,
      said,
    );
  }
  await page.unroute("**/__ipc/invoke");
});

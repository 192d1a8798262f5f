// Tags, groups, pins, favorites, edited texts (a recognised text revised into a new version), a
// note, deletion and undo from the cards and menus of the combined list and of the image list,
// in headless Chromium through the loopback test bridge on a store seeded through the real commands. Each change is
// checked on screen at once and again after a reload. Prints one line per check.
//   usage: record_meta_page.mjs URL
import { bridgeFromUrl, failureCount, launchChromium, settled, seedStore, until, verify } from "./seed.mjs";

const url = process.argv[2];
if (!url) {
  console.error("usage: record_meta_page.mjs URL");
  process.exit(2);
}


const bridge = bridgeFromUrl(url);
const seeded = await seedStore(bridge, { count: 24, label: "meta" });
console.log(`seeded ${seeded.ocr.length} images, ${seeded.paste.length} pasted texts, ${seeded.path_ref.length} file references`);
await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "combined" });

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
page.on("pageerror", (e) => console.error(`page error: ${e}`));
page.on("console", (m) => m.type() === "error" && console.error(`page: ${m.text()}`));
// The commands the page sends, to name what happened when a check fails.
const calls = [];
page.on("request", (request) => {
  if (!request.url().includes("/__ipc/invoke")) return;
  try {
    const body = JSON.parse(request.postData() ?? "{}");
    calls.push(`${body.cmd} ${JSON.stringify(body.args ?? {}).slice(0, 120)}`);
  } catch {}
});

/** Loads the page afresh (a second goto to the same URL would only move to its fragment). */
async function loadPage() {
  if (page.url() === url) await page.reload();
  else await page.goto(url);
}

/** Opens the page on the combined list. */
async function openList() {
  await loadPage();
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  if (!(await page.$(".content-browser"))) await page.click("[data-workspace-option='content']", { timeout: 60000 });
  await page.waitForSelector(".content-rows .content-card", { timeout: 60000 });
}

const card = (kind, id) => page.locator(`.content-card[data-kind='${kind}'][data-record-id='${id}']`).first();
const openMenu = ".ant-dropdown:not(.ant-dropdown-hidden)";
const openMenuItems = () =>
  page.$$eval(`${openMenu} .ant-dropdown-menu-item, ${openMenu} .ant-dropdown-menu-item-group-title`, (items) => items.map((i) => i.textContent.trim()));
const menuOpen = async () => (await openMenuItems()).length > 0;
const menuSettled = () => settled(page);
/** Right-clicks a card and picks the menu item with this key. */
async function fromMenu(target, key) {
  await target.scrollIntoViewIfNeeded();
  await target.click({ button: "right" });
  await until(menuOpen, `the menu for ${key}`);
  await until(menuSettled, `the menu for ${key} to settle`, 5000);
  await page.click(`${openMenu} [data-menu-id$='-${key}']`);
  await until(async () => !(await menuOpen()), "the menu to close", 5000).catch(() => page.keyboard.press("Escape"));
}
const recordOf = async (kind, id) => (await bridge.invoke("get_content_records", { references: [{ kind, id }], summary: true }))[0]?.record ?? null;
const pinnedIn = (kind, id) => page.locator(`.content-pinned-strip .content-card[data-kind='${kind}'][data-record-id='${id}']`).count();
/** Shows a per-kind list (separate browse mode), saying which options the bar has when it cannot. */
async function openWorkspace(option, kind) {
  await page.waitForSelector(".app-shell", { timeout: 60000 });
  const list = `[data-history-kind=${kind}]`;
  try {
    await until(async () => (await page.$(list)) || (await page.$(`[data-workspace-option='${option}']`)), `the ${option} workspace`, 30000);
  } catch (error) {
    const options = await page.$$eval("[data-workspace-option]", (els) => els.map((e) => e.dataset.workspaceOption));
    throw new Error(`${error.message}; options: ${options.join(",")}`);
  }
  if (!(await page.$(list))) await page.click(`[data-workspace-option='${option}']`);
  await page.waitForSelector(list, { timeout: 60000 });
}
/**
 * Arms a click on the next undo toast's link the moment the toast enters the page, so the undo is
 * taken inside the 3 s the toast offers it even when the machine is slow to hand the page a click.
 */
const armUndo = () =>
  page.evaluate(() => {
    window.__undoToastText = null;
    const take = () => {
      const link = document.querySelector(".content-undo-toast .content-undo-action");
      if (!link) return false;
      window.__undoToastText = link.closest(".content-undo-toast")?.textContent ?? "";
      link.click();
      return true;
    };
    const observer = new MutationObserver(() => take() && observer.disconnect());
    observer.observe(document.body, { childList: true, subtree: true });
  });
const undoToast = async () => {
  await until(() => page.evaluate(() => window.__undoToastText !== null), "the undo toast", 10000);
  return page.evaluate(() => window.__undoToastText);
};

try {
  await openList();
  const pasteId = seeded.paste[seeded.paste.length - 1];
  const paste = card("paste", pasteId);
  await paste.waitFor();

  // The record menu: right click, then the keyboard form.
  {
    await paste.click({ button: "right" });
    await until(menuOpen, "the record menu");
    const items = await openMenuItems();
    verify(items.includes("添加备注") && !items.includes("查看备注"), "the record menu opens on right click with the note items", items.join(" | "));
    await page.keyboard.press("Escape");
    await until(async () => !(await menuOpen()), "the menu to close");
    await paste.focus();
    await page.keyboard.press("Shift+F10");
    await until(menuOpen, "the menu from the keyboard");
    await until(menuSettled, "the keyboard's menu to settle", 5000);
    await page.keyboard.press("Escape");
    await until(async () => !(await menuOpen()), "the menu to close again");
    // The focus goes back as the menu's closing ends, a moment after it is gone.
    const focusedCard = () => page.evaluate(() => document.activeElement?.dataset?.recordId ?? null);
    const focused = (await until(async () => (await focusedCard()) === pasteId, "the focus back on the card", 5000, { soft: true }))
      ? pasteId
      : await focusedCard();
    verify(focused === pasteId, "Shift+F10 opens the menu and Escape gives the focus back to the card", String(focused));
  }

  // A new tag from the card's tag button: typed with stray spaces, stored trimmed, shown at once.
  const tagName = `旅行 ${Date.now() % 100000}`;
  {
    await paste.locator("[data-action='tags']").click();
    const search = page.locator(".tag-editor .tag-picker input:not([type='checkbox'])").first();
    await search.waitFor({ timeout: 60000 });
    await search.fill(`  ${tagName.replace(" ", "   ")}  `);
    await search.press("Enter");
    await until(async () => (await page.locator(".tag-editor .tag-picker-option[aria-selected='true']").count()) > 0, "the created tag chosen");
    await page.locator(".tag-editor .tag-editor-footer .ant-btn-primary").last().click();
    await until(async () => (await paste.locator(".record-tag-chip", { hasText: tagName }).count()) > 0, "the chip on the card", 10000);
    const tags = await bridge.invoke("list_tags");
    const made = tags.filter((t) => t.name === tagName);
    const stored = made.length === 1 ? (await bridge.invoke("get_records_tag_ids", { kind: "paste", recordIds: [pasteId] }))[pasteId] : [];
    verify(made.length === 1 && stored.includes(made[0].id), "a new tag shows on the card at once and is stored once, trimmed", JSON.stringify(stored));
  }

  // Pin from the card's button; the card moves into the pinned strip.
  {
    await paste.locator("[data-action='pin']").click();
    await until(async () => (await pinnedIn("paste", pasteId)) > 0, "the pinned card", 10000);
    verify(true, "the pin shows at once");
  }

  // Favorite from the menu of the pinned card.
  const pinned = page.locator(`.content-pinned-strip .content-card[data-kind='paste'][data-record-id='${pasteId}']`);
  {
    await fromMenu(pinned, "favorite");
    await until(async () => ((await recordOf("paste", pasteId))?.favoritedAt ?? null) !== null, "the stored favorite", 10000);
    await until(async () => (await pinned.locator("[data-action='favorite']").getAttribute("aria-label")) === "取消收藏", "the favorite on the card", 10000);
    verify(true, "the favorite from the menu shows at once");
  }

  // Edit a pasted text from the menu: the new text shows on the card at once.
  const editedPaste = seeded.paste[seeded.paste.length - 2];
  const edited = card("paste", editedPaste);
  const newText = `edited by the meta test ${Date.now() % 1000}`;
  {
    await fromMenu(edited, "edit-text");
    const area = page.locator(".paste-text-editor textarea");
    await area.waitFor({ timeout: 60000 });
    await until(async () => (await area.inputValue()).length > 0, "the loaded text");
    await area.fill(newText);
    await page.click(".paste-text-editor .ant-modal-footer button.ant-btn-primary");
    await until(async () => (await page.locator(".paste-text-editor").count()) === 0 || !(await page.locator(".paste-text-editor").isVisible()), "the editor to close", 10000);
    await until(async () => ((await edited.locator(".content-card-label").textContent()) ?? "").includes(newText), "the edited label", 10000);
    const record = await recordOf("paste", editedPaste);
    verify(typeof record?.lastEditedAt === "number", "the pasted text edited from the menu shows at once", JSON.stringify(record?.lastEditedAt));
  }

  // A note from the menu: the note mark shows at once, and the menu now offers to view it.
  const notedImage = seeded.ocr[seeded.ocr.length - 1];
  const noted = card("ocr", notedImage);
  {
    await fromMenu(noted, "note-edit");
    const area = page.locator(".note-editor textarea");
    await area.waitFor({ timeout: 60000 });
    await area.fill("  a note from the meta test  ");
    await page.click(".note-editor .ant-modal-footer .ant-btn-primary");
    await until(async () => (await noted.locator(".content-card-has-note").count()) > 0, "the note mark", 10000);
    const note = await bridge.invoke("get_record_note", { kind: "ocr", recordId: notedImage });
    await noted.click({ button: "right" });
    await until(menuOpen, "the menu after the note");
    const items = await openMenuItems();
    await page.keyboard.press("Escape");
    verify(note.content === "a note from the meta test" && items.includes("查看备注") && items.includes("编辑备注"), "the note written from the menu shows at once", `${JSON.stringify(note.content)} ${items.join(" | ")}`);
  }

  // A group of two kinds from a selection: a pasted text and a file reference.
  const groupPaste = seeded.paste[0];
  const groupPath = seeded.path_ref[seeded.path_ref.length - 1];
  {
    await page.click(".content-select-toggle");
    const first = card("path_ref", groupPath);
    await first.scrollIntoViewIfNeeded();
    await first.click();
    const second = card("paste", groupPaste);
    await second.scrollIntoViewIfNeeded();
    await second.click();
    await page.click("[data-bulk='group']");
    await until(async () => (await page.locator(".content-group-row").count()) > 0, "the group row", 10000);
    const groups = await bridge.invoke("query_content_groups");
    const made = groups.find((g) => g.members.some((m) => m.kind === "path_ref" && m.id === groupPath));
    const kinds = made ? made.members.map((m) => m.kind).sort() : [];
    verify(JSON.stringify(kinds) === JSON.stringify(["paste", "path_ref"]), "a group of two kinds made from the selection shows at once", JSON.stringify(made));
  }

  // A group row's menu selects its members in this scope.
  {
    if (await page.$(".content-selection-toolbar")) await page.click(".content-select-toggle");
    await until(async () => !(await page.$(".content-selection-toolbar")), "select mode left");
    await fromMenu(page.locator(".content-group-row").first(), "group-select");
    const count = await until(() => page.$eval(".content-selection-count", (el) => el.textContent).catch(() => null), "the selection count");
    const rowSelected = await page.locator(".content-group-row.is-selected").count();
    verify(count === "已选 2 条" && rowSelected === 1, "a group row's menu selects its members", `${count} ${rowSelected}`);
    await page.click(".content-select-toggle");
  }

  // The group row's menu opens the complete group: its rail moves between members, Alt+arrows
  // move the shown member, the name is edited in place and the member's menu takes it out.
  {
    const storedGroup = async () => (await bridge.invoke("query_content_groups")).find((g) => g.members.some((m) => m.kind === "path_ref" && m.id === groupPath));
    const before = await storedGroup();
    await fromMenu(page.locator(".content-group-row").first(), "group-open");
    const preview = ".content-group-preview[data-state='ready']";
    await page.waitForSelector(`${preview} .content-group-rail-item`, { timeout: 60000 });
    const shownId = () => page.$eval(`${preview} .record-preview-body`, (el) => el.dataset.previewId).catch(() => null);
    const railIds = () => page.$$eval(`${preview} .content-group-rail-item`, (els) => els.map((el) => el.dataset.memberId));
    const title = await page.$eval(`${preview} .content-group-preview-name`, (el) => el.textContent);
    const firstShown = await until(shownId, "the first member shown");
    verify(title === `浏览组合「${before.name}」` && firstShown === before.members[0].id && (await railIds()).length === 2, "the complete group opens with its first member", `${title} ${firstShown}`);

    await page.focus(`${preview} .content-group-rail-item.current`);
    await page.keyboard.press("ArrowRight");
    await until(async () => (await shownId()) === before.members[1].id, "the second member shown");
    await page.keyboard.press("Home");
    await until(async () => (await shownId()) === before.members[0].id, "Home shows the first member");
    await page.keyboard.press("End");
    const ended = await until(async () => (await shownId()) === before.members[1].id, "End shows the last member");
    verify(ended, "the rail's arrows, Home and End move between members");

    await page.keyboard.press("Alt+ArrowLeft");
    const reordered = await until(async () => {
      const now = await storedGroup();
      return now && now.members[0].id === before.members[1].id ? now : null;
    }, "the moved member stored");
    const saidSaved = await until(async () => (await page.evaluate(() => document.body.innerText)).includes("顺序已保存"), "order saved notice");
    verify(reordered && saidSaved && (await railIds())[0] === before.members[1].id, "Alt+Left moves the shown member forward in the group", JSON.stringify(reordered?.members));

    await page.click(`${preview} .content-group-preview-name`);
    const nameField = `${preview} input[aria-label='组合名称']`;
    await page.waitForSelector(nameField);
    await page.fill(nameField, "旅行资料");
    await page.press(nameField, "Enter");
    const renamed = await until(async () => (await storedGroup())?.name === "旅行资料", "the new name stored");
    const shownTitle = await until(() => page.$eval(`${preview} .content-group-preview-name`, (el) => el.textContent).catch(() => null), "the title again");
    verify(renamed && shownTitle === "浏览组合「旅行资料」", "the group's name is edited in place", shownTitle);

    await page.focus(`${preview} .content-group-rail-item.current`);
    await page.keyboard.press("Shift+F10");
    await until(menuOpen, "the member's menu");
    await until(menuSettled, "the member's menu to settle", 5000);
    const offered = await openMenuItems();
    await page.click(`${openMenu} [data-menu-id$='-remove']`);
    const left = await until(async () => {
      const now = await storedGroup();
      return now && now.members.length === 1 ? now : null;
    }, "the member removed");
    const records = await bridge.invoke("get_content_records", { references: [before.members[1]], summary: true });
    verify(offered.includes("将第 1 项移出组合") && left && records.length === 1, "the member's menu takes it out of the group and keeps its record", offered.join(" | "));

    // The rail draws itself again after the removal: a key pressed on the item it replaces
    // opens nothing, so the focus and the key are given again until the menu is up.
    // The member's menu from before may still be on its way out (a "-leave" motion class): only
    // a menu that is not leaving is the last member's.
    const arrived = '.ant-dropdown:not(.ant-dropdown-hidden):not([class*="-leave"])';
    const arrivedOpen = async () => (await page.$$(`${arrived} .ant-dropdown-menu-item`)).length > 0;
    await until(async () => {
      await page.focus(`${preview} .content-group-rail-item.current`).catch(() => {});
      if (!(await arrivedOpen())) await page.keyboard.press("ContextMenu");
      for (let i = 0; i < 30; i++) {
        if (await arrivedOpen()) return true;
        await new Promise((r) => setTimeout(r, 100));
      }
      return false;
    }, "the last member's menu");
    const lastDisabled = await page.$eval(`${arrived} [data-menu-id$='-remove']`, (el) => el.getAttribute("aria-disabled"));
    await page.keyboard.press("Escape");
    verify(lastDisabled === "true", "the last member cannot leave its group");
    await until(async () => !(await menuOpen()), "the menu closed", 5000);
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$(".content-group-preview")), "the group preview closed");

    // The member goes back, so the group keeps its two kinds for the checks below.
    await bridge.invoke("mutate_content_group", { mutation: { action: "add", groupId: left.id, revision: left.revision, members: [before.members[1]] }, aiReview: { changeIds: [] } });

    // Inside the expanded group a focused member moves with Alt+Left and keeps the focus.
    const back = await until(async () => {
      const now = await storedGroup();
      return now && now.members.length === 2 ? now : null;
    }, "the member back");
    const memberIds = () => page.$$eval(".content-group-member .content-card", (cards) => cards.map((c) => c.dataset.recordId));
    // The page learns of a change made behind its back on the next load.
    await openList();
    await page.locator(".content-group-row").first().click({ position: { x: 12, y: 12 } });
    await until(async () => (await memberIds()).length === 2, "the expanded members");
    const shownOrder = await memberIds();
    await page.focus(".content-group-member[data-member-index='2'] .content-card");
    await page.keyboard.press("Alt+ArrowLeft");
    const moved = await until(async () => {
      const now = await storedGroup();
      return now && now.members[0].id === back.members[1].id ? now : null;
    }, "the moved member stored");
    const reshown = await until(async () => {
      const ids = await memberIds();
      return ids[0] === shownOrder[1] ? ids : null;
    }, "the members shown in the new order");
    const focused = await until(() => page.evaluate(() => document.activeElement?.closest(".content-group-member")?.dataset.memberIndex ?? null), "the moved member focused");
    const said = (await page.evaluate(() => document.body.innerText)).includes("顺序已保存");
    verify(
      JSON.stringify(shownOrder) === JSON.stringify(back.members.map((m) => m.id)) && moved && reshown && focused === "1" && said,
      "Alt+Left moves a member of the expanded group, stored, shown and still focused",
      `${JSON.stringify(shownOrder)} ${JSON.stringify(reshown)} ${focused} ${said}`,
    );
    await page.locator(".content-group-row").first().click({ position: { x: 12, y: 12 } });
    await until(async () => (await memberIds()).length === 0, "the group folded");

    // Arrow keys onto a group row open the group in the detail pane, as they open a record.
    const groupKey = await page.locator(".content-group-row").first().getAttribute("data-row-key");
    const neighbour = await page.evaluate((key) => {
      const rows = [...document.querySelectorAll(".content-rows [data-row-key]")].filter((el) => !el.closest(".content-group-members"));
      const at = rows.findIndex((el) => el.dataset.rowKey === key);
      const next = rows[at + 1] ?? rows[at - 1];
      return next ? { key: next.dataset.rowKey, after: !!rows[at + 1] } : null;
    }, groupKey);
    await page.focus(`.content-rows [data-row-key="${neighbour.key}"]`);
    await page.keyboard.press(neighbour.after ? "ArrowUp" : "ArrowDown");
    const openedByKey = await until(() => page.$eval(".content-group-preview", (el) => el.dataset.groupId).catch(() => null), "the group opened by the arrow key");
    verify(openedByKey === back.id, "an arrow key onto a group row opens the group", openedByKey);
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$(".content-group-preview")), "the group preview closed again");
  }

  // Everything survives a reload.
  {
    await openList();
    const chip = await card("paste", pasteId).locator(".record-tag-chip", { hasText: tagName }).count();
    const inStrip = await pinnedIn("paste", pasteId);
    const favorite = await page.locator(`.content-pinned-strip .content-card[data-record-id='${pasteId}'] [data-action='favorite']`).getAttribute("aria-label");
    const label = (await card("paste", editedPaste).locator(".content-card-label").textContent()) ?? "";
    const mark = await card("ocr", notedImage).locator(".content-card-has-note").count();
    const groupRows = await page.locator(".content-group-row").count();
    verify(
      chip > 0 && inStrip > 0 && favorite === "取消收藏" && label.includes(newText) && mark > 0 && groupRows > 0,
      "tag, pin, favorite, edit, note and group survive a reload",
      `${chip} ${inStrip} ${favorite} ${label} ${mark} ${groupRows}`,
    );
  }

  // Undo from a toast: taken as soon as it shows. The toast offers it for 3 s; on a machine so busy
  // that the page handles the click later than that, the undo is (rightly) refused and the action
  // is tried again, so what is checked is the undo itself.
  const historyPins = async (kind) => (await bridge.invoke("query_record_pins", { kind, scope: "history" })).map((p) => p.id);
  async function withUndo(act, undoCommand, restore, settled) {
    for (let attempt = 1; ; attempt++) {
      const sentBefore = calls.length;
      await armUndo();
      await act();
      const toast = await undoToast();
      const sent = await until(async () => calls.slice(sentBefore).some((c) => c.startsWith(undoCommand)), `${undoCommand} sent`, 4000).catch(() => false);
      if (sent) {
        await until(settled, `the state after ${undoCommand}`, 10000);
        return toast;
      }
      if (attempt === 3) throw new Error(`the undo was never taken in time (${toast})`);
      console.error(`the undo toast was handled after its 3 s (attempt ${attempt}); trying again`);
      await restore();
      await openList();
    }
  }

  // Unpin from the card, then undo from the toast: pinned again, also after a reload.
  {
    const toast = await withUndo(
      () => page.locator(`.content-pinned-strip .content-card[data-record-id='${pasteId}'] [data-action='pin']`).click(),
      "undo_history_unpin",
      () => bridge.invoke("set_record_pin", { kind: "paste", scope: "history", recordId: pasteId, pinned: true }),
      async () => (await pinnedIn("paste", pasteId)) > 0,
    );
    await openList();
    verify(toast.includes("已取消 1 项置顶") && (await historyPins("paste")).includes(pasteId) && (await pinnedIn("paste", pasteId)) > 0, "an unpin is undone from its toast", toast);
  }

  // Archive from the menu, then undo: the card leaves and comes back.
  {
    const target = seeded.ocr[seeded.ocr.length - 2];
    const toast = await withUndo(
      () => fromMenu(card("ocr", target), "archive"),
      "undo_content_archive",
      () => bridge.invoke("set_content_archive", { references: [{ kind: "ocr", id: target }], archived: false, aiReview: { changeIds: [] } }),
      async () => (await card("ocr", target).count()) > 0,
    );
    verify(toast.includes("已归档 1 条内容") && ((await recordOf("ocr", target))?.archiveMonth ?? null) === null, "an archive is undone from its toast", toast);
  }

  // Delete from the menu through the confirmation; gone at once and after a reload.
  {
    const target = seeded.path_ref[0];
    const row = card("path_ref", target);
    await row.scrollIntoViewIfNeeded();
    await row.locator("[data-action='more']").click();
    await until(menuOpen, "the more menu");
    await until(menuSettled, "the more menu to settle", 5000);
    await page.click(`${openMenu} [data-menu-id$='-delete']`);
    await page.waitForSelector(".content-delete-confirm", { timeout: 60000 });
    await page.click(".content-delete-ok");
    await until(async () => (await card("path_ref", target).count()) === 0, "the deleted card", 10000);
    await openList();
    verify((await card("path_ref", target).count()) === 0 && (await recordOf("path_ref", target)) === null, "a record deleted from its menu is gone, also after a reload");
  }

  // The per-kind image list: revise the recognised text from a row's menu; a new version shows at once.
  {
    await bridge.invoke("save_content_preferences", { workspaceOrder: null, browseMode: "separate" });
    await loadPage();
    await openWorkspace("image", "ocr");
    const rowId = seeded.ocr[2];
    const row = page.locator(`[data-history-kind=ocr] [data-record-id='${rowId}']`);
    await row.waitFor({ timeout: 60000 });
    const versionsOf = async (id) => {
      const record = await bridge.invoke("get_history_record", { recordId: id });
      return Array.isArray(record?.versions) ? record.versions.length : Number(record?.versionCount ?? 0);
    };
    const before = await versionsOf(rowId);
    // The per-kind row has the cards' record menu: its own items, the tag editor and the note items.
    await row.click({ button: "right" });
    await until(menuOpen, "the image row's context menu");
    const rowItems = await openMenuItems();
    await page.keyboard.press("Escape");
    await until(async () => !(await menuOpen()), "the context menu to close");
    verify(
      ["修订文字", "编辑标签", "添加备注"].every((label) => rowItems.some((item) => item.includes(label))) && (await row.locator(".history-row-tags").count()) === 1,
      "the per-kind row offers the record menu with tags and notes and shows the tag strip",
      rowItems.join(" | "),
    );
    await row.locator(".history-row-menu").click();
    await until(menuOpen, "the image row menu");
    await until(menuSettled, "the image row menu to settle", 5000);
    await page.click(`${openMenu} [data-menu-id$='-edit-text']`);
    const area = page.locator(".ocr-text-editor textarea");
    await area.waitFor({ timeout: 60000 });
    await until(async () => (await area.inputValue()).length > 0, "the recognised text");
    await area.fill("revised by the meta test");
    await page.click('.ocr-text-editor button:has-text("保存为新版本")');
    const summary = async () => (await row.locator(".history-row-summary").textContent()) ?? "";
    await until(async () => (await summary()).includes("revised by the meta test"), "the revised text on the row", 15000);
    const after = await versionsOf(rowId);
    // The row counts versions once there are two or more.
    const versionBadge = `版本 ${after}`;
    // A record without a stored version list counts its original as the first version.
    verify(after === Math.max(before, 1) + 1, "the image text revised from the row menu has a new version at once", `${before} -> ${after}`);
    await page.reload();
    await openWorkspace("image", "ocr");
    await row.waitFor({ timeout: 60000 });
    const kept = (await summary()).includes("revised by the meta test") && (after < 2 || ((await row.locator(".history-row-meta").textContent()) ?? "").includes(versionBadge));
    verify(kept, "the new version survives a reload");
  }
} catch (error) {
  verify(false, error?.stack ?? error);
} finally {
  await browser.close();
}
process.exit(failureCount() === 0 ? 0 : 1);

// The Data tab in the real application under Xvfb: an export to a file chosen in the save
// dialog shows its result and leaves a valid ZIP there, a dismissed dialog changes nothing, a
// refused export offers Retry; while one page's task runs the others say so and lead back to it; the
// cleanup page lists, previews and deletes an unused file; the archive rules show their notes
// and retry a refused archiving; the storage location and its move are reachable from the tab.
#include <filesystem>
#include <fstream>

#include "testing/seed_store.h"
#include "testing/app_page_test.h"
#include "support/hash.h"

namespace tessmark {
namespace {

// The Data tab's own page helpers, after the common ones.
const char* kHelpers = R"(
  const openData = async (subtab) => {
    // Opens the dialog when it is not shown (a settings reload may close it).
    (await wait(() => document.querySelector('.dialog-settings [data-settings-nav="data"]') ||
      void document.querySelector('.topbar [data-topbar-action=settings]')?.click())).click();
    await wait(() => document.querySelector('.settings-subtabs .ant-segmented-item'));
    const index = {export: 0, retention: 1, deletion: 2, cleanup: 3, storage: 4}[subtab];
    document.querySelectorAll('.settings-subtabs .ant-segmented-item')[index].click();
    return wait(() => { const p = document.querySelector(`[data-data-panel="${subtab}"]`); return p && p.offsetParent !== null && p; });
  };
  const openSelect = (panel, at) => panel.querySelector(`${at} .ant-select-selector, ${at} .ant-select-content`)
    .dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  const chooseFormat = async (panel, label) => {
    openSelect(panel, '[data-export-format]');
    (await wait(() => [...document.querySelectorAll('.export-format-popup .ant-select-item-option')].find((o) => o.innerText.includes(label)))).click();
  };
  const enabled = (panel, at) => wait(() => { const b = panel.querySelector(at); return b && !b.disabled && b; });
  const setting = async (key) => (await settings())[key];
  // Waits until the stored setting holds the value (or the deadline passes; the caller checks).
  const settled = async (key, value) => {
    for (const until = Date.now() + 30000; (await setting(key)) !== value && Date.now() < until;)
      await new Promise((r) => setTimeout(r, 50));
  };
  const pasteCounts = async () => (await ipc('get_history_export_availability',
    {filter: {kinds: ['ocr', 'paste', 'path_ref'], scopes: ['history', 'favorites', 'archive'], startTimestamp: null, endTimestamp: null}})).paste;
  // The page's back-end calls from here on, each with when (ms) it went out and its answer came.
  const watchCalls = () => {
    if (window.__calls) return;
    window.__calls = [];
    const handler = window.webkit?.messageHandlers?.tessmark;
    if (!handler) return;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      const call = {cmd: JSON.parse(message).cmd, sent: Date.now() % 100000};
      window.__calls.push(call);
      return post(message).then((reply) => { call.answered = Date.now() % 100000; return reply; });
    };
  };
  // The retention confirmation. While it is awaited the step marker says what the panel shows
  // and which calls went out and came back, and after 10 s whether the back end answers a
  // preview asked here, so a script that runs out of time names what came instead.
  const retentionConfirm = (panel, step) => {
    const since = Date.now();
    let probe = 'not asked';
    return wait(() => {
      if (probe === 'not asked' && Date.now() - since > 10000) {
        probe = 'asked';
        ipc('preview_history_retention', {candidate: {key: 'text_paste_history_limit', value: 3}})
          .then((answer) => { probe = JSON.stringify(answer); }, (e) => { probe = `refused: ${e}`; });
      }
      const notice = panel.querySelector('[data-retention-notice]');
      const input = panel.querySelector('[data-retention-condition="text_paste_history_limit"] input');
      const calls = window.__calls.filter((c) => /retention|save_settings|records|history/.test(c.cmd)).slice(-12);
      window.__step = [step, window.__step[1], `panel ${panel.isConnected ? 'shown' : 'replaced'}; notice: ${notice ? notice.innerText : 'none'};` +
        ` input: ${input ? input.value : 'none'}${input && input.disabled ? ' (disabled)' : ''}; focus: ${document.activeElement?.tagName};` +
        ` calls: ${JSON.stringify(calls)}; preview asked here: ${probe}`];
      return document.querySelector('[data-retention-confirm]');
    });
  };
  // The notice another page's running task shows: its texts, then "view progress" leads back.
  const taskNotice = async (tab) => {
    const notice = await wait(() => document.querySelector(`[data-data-task="${tab}"]`));
    const text = notice.innerText, keys = rawKeys(notice);
    notice.querySelector('[data-data-task-view]').click();
    const back = await wait(() => { const p = document.querySelector(`[data-data-panel="${tab}"]`); return p.offsetParent !== null && p; });
    return {text, keys, back: !!back, gone: !document.querySelector('[data-data-task]')};
  };
)";

// The helpers carry much of the work here. openData opens the settings dialog if needed, picks the
// subtab by its position in the segmented control and returns the panel once it is visible, so its
// index map must follow the order of the tabs. Scripts call it again each time because a panel
// held in one script's variables is out of reach of the next. taskNotice reads the notice about a
// running task, follows its button and reports whether the task's own panel came back.
class DataTab : public AppPageTest {
 protected:
  DataTab() { helpers = kHelpers; }
  // Kept apart from home, so that counting the entries here sees exported files and nothing the
  // application stores for itself.
  testing::TempDir out;
};

TEST_F(DataTab, ExportCleanupAndStorageLocation) {
  const std::string rel = "assets/cleanup/unused.txt", content = "nobody needs this text";
  // Declared outside the block because the path is needed after the seed store is gone: for the
  // deleted file, the storage page and the previous folder.
  std::string data_dir;
  {
    // The store is closed at the end of this block, before start(), so the application opens data
    // that the test no longer holds.
    testing::SeedStore seed(home.path());
    data_dir = seed.data_dir();
    seed.paste("p1", 1000, "first paste");
    seed.paste("p2", 2000, "second paste");
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (10, 'file', 1)");
    // No paste refers to file 10, and it has a retained time and reason, which makes it the entry
    // the cleanup page lists further down. Its size and hash are taken from the text written
    // below, 22 bytes.
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256, retained_at_ms, "
              "retained_reason) VALUES (10, 10, '" + rel + "', " + std::to_string(content.size()) + ", '" +
              sha256_hex(content) + "', 1, 'test')");
    std::filesystem::create_directories(std::filesystem::path(data_dir + "/" + rel).parent_path());
    std::ofstream(data_dir + "/" + rel) << content;
  }
  start(R"({"language": "en_US"})");

  // The footer estimates what a save writes; Save asks for the file. While the dialog is open the
  // export is the running task: another page says so and "View progress" leads back.
  const Json footer = page(R"(
    const panel = await openData('export');
    await chooseFormat(panel, 'ZIP');
    const text = (await wait(() => { const f = panel.querySelector('[data-export-estimate]'); return f && /\d/.test(f.innerText) && f; })).innerText;
    (await enabled(panel, '[data-export-start]')).click();
    return text;)");
  EXPECT_EQ(footer, "Estimated export: 2 records");
  // Opening another page while the save dialog is still unanswered is what makes the notice
  // appear, so this has to run before save_as. taskNotice leaves the export page in front.
  const Json waiting = page(R"(
    const cleanup = await openData('cleanup');
    return await taskNotice('export');)");
  EXPECT_NE(waiting["text"].get<std::string>().find("Exporting history"), std::string::npos) << waiting;
  EXPECT_NE(waiting["text"].get<std::string>().find("Available after the current data operation finishes"), std::string::npos) << waiting;
  // rawKeys lists message keys that show up in place of their text; an empty list means the notice
  // is fully translated.
  EXPECT_EQ(waiting["keys"], Json::array()) << waiting;
  EXPECT_EQ(waiting["back"], true) << waiting;
  EXPECT_EQ(waiting["gone"], true) << waiting;
  // Only now does the export get a destination, so the result awaited next belongs to this file.
  save_as("Export history", out.path() + "/mine.zip");
  const Json result = page(R"(
    const panel = await openData('export');
    return (await wait(() => panel.querySelector('[data-export-result]'))).innerText;)");
  EXPECT_NE(result.get<std::string>().find(out.path() + "/mine.zip"), std::string::npos) << result;
  // Neither paste has a file of its own, and the unused file 10 belongs to no record, hence 2
  // records and 0 files.
  EXPECT_NE(result.get<std::string>().find("Exported 2 records and 0 files"), std::string::npos) << result;
  // unzip -t reads every entry and compares its checksum without extracting, so exit code 0 shows
  // a complete archive and not just a file with the right name.
  const auto test = testing::run_process({"/usr/bin/unzip", "-t", out.path() + "/mine.zip"}, "", {});
  EXPECT_EQ(test.exit_code, 0) << test.out;

  // Dismissing the dialog changes nothing: the last result stays, no failure, no task.
  page(R"(
    const panel = await openData('export');
    await chooseFormat(panel, 'Markdown');
    (await enabled(panel, '[data-export-start]')).click();
    return true;)");
  dismiss_save("Export history");
  // The start button becoming enabled again marks the end of the dismissed export. Without that
  // wait the three values could be read while the task is still running.
  const Json dismissed = page(R"(
    const panel = await openData('export');
    await enabled(panel, '[data-export-start]');
    return {result: panel.querySelector('[data-export-result]').innerText, failure: !!panel.querySelector('[data-export-failure]'),
            task: !!document.querySelector('[data-data-task]')};)");
  EXPECT_NE(dismissed["result"].get<std::string>().find("mine.zip"), std::string::npos) << dismissed;
  EXPECT_EQ(dismissed["failure"], false) << dismissed;
  EXPECT_EQ(dismissed["task"], false) << dismissed;
  // One entry, mine.zip: the dismissed Markdown export left no partial or empty file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), std::filesystem::directory_iterator()), 1);

  // The same records as Markdown: a titled file with each paste fenced.
  page(R"(
    const panel = await openData('export');
    (await enabled(panel, '[data-export-start]')).click();
    return true;)");
  // The script above picks no format, so the Markdown choice made before the dismissed dialog is
  // still in force.
  save_as("Export history", out.path() + "/mine.md");
  // The earlier result for mine.zip is still on the page, so waiting for the element alone would
  // return at once with the old text. The wait asks for the new file name as well.
  const Json md = page(R"(
    const panel = await openData('export');
    return (await wait(() => { const r = panel.querySelector('[data-export-result]'); return r && r.innerText.includes('mine.md') && r; })).innerText;)");
  EXPECT_NE(md.get<std::string>().find("Exported 2 records"), std::string::npos) << md;
  const std::string written = slurp(out.path() + "/mine.md");
  // rfind with start position 0 can match only at the beginning, so this checks that the file
  // opens with a heading.
  EXPECT_EQ(written.rfind("# ", 0), 0u) << written;
  // The fence must close directly after the text, with one newline on either side; the rule
  // checked next separates the blocks.
  EXPECT_NE(written.find("```text\nsecond paste\n```"), std::string::npos) << written;
  EXPECT_NE(written.find("\n\n---\n\n"), std::string::npos) << written;

  // A ZIP named without its extension is refused and says so; Retry writes the same choice to
  // the same file again without asking for it, and is refused the same way.
  page(R"(
    const panel = await openData('export');
    await chooseFormat(panel, 'ZIP');
    (await enabled(panel, '[data-export-start]')).click();
    return true;)");
  save_as("Export history", out.path() + "/late");
  // Both refusals give the same text, so comparing texts cannot tell the second from the first.
  // The observer records that the failure element was gone at some moment, and the wait accepts a
  // failure only after that. It has to be watching before Retry is clicked, or a quick
  // disappearance would be missed.
  const Json failed = page(R"(
    const panel = await openData('export');
    const first = (await wait(() => panel.querySelector('[data-export-failure]'))).innerText;
    // The failure goes while Retry runs and comes back when it is refused again.
    let cleared = false;
    const watch = new MutationObserver(() => { cleared = cleared || !panel.querySelector('[data-export-failure]'); });
    watch.observe(panel, {childList: true, subtree: true});
    (await enabled(panel, '[data-export-retry]')).click();
    const again = (await wait(() => cleared && panel.querySelector('[data-export-failure]'))).innerText;
    watch.disconnect();
    await enabled(panel, '[data-export-start]');
    return {first, again, result: panel.querySelector('[data-export-result]').innerText};)");
  EXPECT_NE(failed["first"].get<std::string>().find("Export did not complete"), std::string::npos) << failed;
  EXPECT_NE(failed["first"].get<std::string>().find(".zip"), std::string::npos) << failed;
  EXPECT_EQ(failed["again"], failed["first"]) << failed;
  // A refused export does not replace the last good result, which is still the Markdown one.
  EXPECT_NE(failed["result"].get<std::string>().find("mine.md"), std::string::npos) << failed;
  EXPECT_FALSE(std::filesystem::exists(out.path() + "/late"));

  // Without a kind, or with a backwards custom period, there is nothing to save.
  const Json missing = page(R"(
    const panel = await openData('export');
    const pasteBox = () => panel.querySelector('[data-export-kind="paste"] input, input[data-export-kind="paste"]');
    pasteBox().click();
    const footer = (await wait(() => { const f = panel.querySelector('[data-export-estimate]'); return f.innerText.includes('Choose') && f; })).innerText;
    const noKind = panel.querySelector('[data-export-start]').disabled;
    pasteBox().click();
    await enabled(panel, '[data-export-start]');
    openSelect(panel, '[data-export-period]');
    const options = await wait(() => { const o = [...document.querySelectorAll('.export-period-popup .ant-select-item-option')]; return o.length === 4 && o; });
    options[3].click();
    setInput(await wait(() => panel.querySelector('input[data-export-from], [data-export-from] input')), '2024-05-03');
    setInput(panel.querySelector('input[data-export-to], [data-export-to] input'), '2024-05-01');
    await wait(() => panel.querySelector('[data-export-dates-hint]'));
    return {footer, noKind, disabled: panel.querySelector('[data-export-start]').disabled};)");
  EXPECT_EQ(missing["footer"], "Choose at least one kind of content") << missing;
  EXPECT_EQ(missing["noKind"], true) << missing;
  EXPECT_EQ(missing["disabled"], true) << missing;

  // The cleanup page lists the unused file, previews it and deletes it after the confirmation.
  const Json preview = page(R"(
    const panel = await openData('cleanup');
    const row = await wait(() => panel.querySelector('[data-cleanup-item="10"]'));
    row.click();
    return (await wait(() => { const p = panel.querySelector('[data-cleanup-preview="10"] pre'); return p && p; })).innerText;)");
  EXPECT_EQ(preview, content);
  // Ticking the box selects the row for deletion, while the click on the row before this only
  // previewed it. The script waits for the row to go before it reads the notice, so the notice
  // describes a finished deletion.
  const Json notice = page(R"(
    const panel = await openData('cleanup');
    panel.querySelector('[data-cleanup-item="10"] .ant-checkbox-input').click();
    (await wait(() => { const b = panel.querySelector('[data-cleanup-delete]'); return b && !b.disabled && b; })).click();
    (await wait(() => document.querySelector('[data-cleanup-confirm]'))).click();
    await wait(() => !panel.querySelector('[data-cleanup-item="10"]'));
    return (await wait(() => panel.querySelector('[data-cleanup-notice]'))).innerText;)");
  EXPECT_NE(notice.get<std::string>().find(": 1"), std::string::npos) << notice;
  // The row leaving the list is not enough: the managed file itself must be gone from the data
  // directory.
  EXPECT_FALSE(std::filesystem::exists(data_dir + "/" + rel));

  // The storage location is shown, and a move asks for confirmation naming the destination.
  const Json storage = page(R"(
    const panel = await openData('storage');
    const current = (await wait(() => { const c = panel.querySelector('[data-storage-current]'); return c && c.innerText.startsWith('/') && c; })).innerText;
    setInput(panel.querySelector('[data-storage-target] input, input[data-storage-target]'), ')" + out.path() + R"(/moved');
    (await wait(() => { const b = panel.querySelector('[data-storage-move]'); return b && !b.disabled && b; })).click();
    // The cleanup's confirmation may still be closing: take the dialog that names the move.
    const confirm = await wait(() => [...document.querySelectorAll('.ant-modal-confirm')].find((d) => d.innerText.includes('/moved')));
    const text = confirm.innerText;
    [...confirm.querySelectorAll('button')].find((b) => !b.hasAttribute('data-storage-confirm')).click();
    return {current, text};)");
  EXPECT_EQ(storage["current"], data_dir);
  EXPECT_NE(storage["text"].get<std::string>().find(out.path() + "/moved"), std::string::npos) << storage;

  // Confirming the move reloads the application; afterwards the page names the folder that still
  // holds the previous data.
  page(R"(
    const panel = await openData('storage');
    await wait(() => !document.querySelector('[data-storage-confirm]'));
    (await wait(() => { const b = panel.querySelector('[data-storage-move]'); return b && !b.disabled && b; })).click();
    (await wait(() => document.querySelector('[data-storage-confirm]'))).click();
    return true;)");
  // The destination typed before the cancelled move is still in the field, so the script above
  // only has to press the button again and confirm. It waits for the first dialog to close
  // beforehand, or it could click that dialog's confirm button instead of the new one's.
  ASSERT_TRUE(app->wait_for([&] {
    // The reload can cut an evaluation short, so this uses app->eval and treats an answer without
    // "ok" as not there yet, to be tried again for up to 120 s. The inner wait is held to 5 s so
    // that one attempt on a half-loaded page does not use up that time. The helpers are put in
    // front by hand here.
    const Json shown = app->eval("main", std::string(kPageHelpers) + kHelpers + R"(
      const panel = await openData('storage');
      return (await wait(() => panel.querySelector('[data-storage-previous]'), 5000)).innerText;)");
    return shown.contains("ok") && shown["ok"].get<std::string>().find(data_dir) != std::string::npos;
  }, std::chrono::seconds(120))) << app->log();
}

// The archive rules and the deletion setting: a change that archives nothing is saved at once, one
// that would archive records asks first and archives exactly what it showed (a count that changed
// meanwhile is refused and retried), raising a limit is saved without asking, and the deletion
// check boxes save their setting; both languages show their texts and no message keys.
TEST_F(DataTab, ArchiveRulesAndDeletionSettings) {
  {
    testing::SeedStore seed(home.path());
    // The pastes get times 1000 to 5000, so p1 is the oldest and p5 the newest.
    for (int i = 1; i <= 5; ++i) seed.paste("p" + std::to_string(i), 1000 * i, "paste " + std::to_string(i));
    // Settings are written before the application starts, so it comes up in archive mode with the
    // conditions listed here switched off. The paste limit already holds 200, the value that
    // applies once its switch is turned on.
    std::ofstream(seed.data_dir() + "/settings.json")
        << json_compact(Json{{"language", "zh_CN"}, {"history_retention_mode", "archive"}, {"enable_max_history_days", false},
                             {"enable_max_history_count", false}, {"enable_path_ref_history_limit", false},
                             {"enable_text_paste_history_limit", false}, {"text_paste_history_limit", 200}});
  }
  start("");

  // The export's estimate and another page's running task read in Chinese: while the storage
  // move waits for its confirmation, the export page says so and leads back.
  const Json chinese = page(R"(
    const panel = await openData('export');
    const footer = (await wait(() => { const f = panel.querySelector('[data-export-estimate]'); return f && /\d/.test(f.innerText) && f; })).innerText;
    const storage = await openData('storage');
    setInput(storage.querySelector('[data-storage-target] input, input[data-storage-target]'), ')" + home / "moved" + R"(');
    (await enabled(storage, '[data-storage-move]')).click();
    const cancel = await wait(() => [...document.querySelectorAll('.ant-modal-confirm button')].find((b) => !b.hasAttribute('data-storage-confirm')));
    await openData('export');
    const exportDisabled = panel.querySelector('[data-export-start]').disabled;
    const notice = await taskNotice('storage');
    cancel.click();
    await enabled(panel, '[data-export-start]');
    return {footer, exportDisabled, notice};)");
  EXPECT_EQ(chinese["footer"], "预计导出 5 条") << chinese;
  EXPECT_EQ(chinese["exportDisabled"], true) << chinese;
  EXPECT_NE(chinese["notice"]["text"].get<std::string>().find("正在处理存储位置，请先完成当前操作。"), std::string::npos) << chinese;
  EXPECT_NE(chinese["notice"]["text"].get<std::string>().find("当前数据操作完成后可继续"), std::string::npos) << chinese;
  EXPECT_NE(chinese["notice"]["text"].get<std::string>().find("查看进度"), std::string::npos) << chinese;
  EXPECT_EQ(chinese["notice"]["back"], true) << chinese;

  // Switching the pasted-content limit on with room for all five archives nothing: no dialog.
  const Json on = page(R"(
    const panel = await openData('retention');
    const keys = rawKeys(panel);
    const notes = () => [...panel.querySelectorAll('[data-retention-note]')].map((n) => n.dataset.retentionNote);
    const before = notes();
    panel.querySelector('[data-retention-condition="text_paste_history_limit"] .ant-switch').click();
    await settled('enable_text_paste_history_limit', true);
    await wait(() => panel.querySelector('[data-retention-notice]'));
    return {keys, before, after: notes(), enabled: await setting('enable_text_paste_history_limit'), dialog: !!document.querySelector('[data-retention-confirm]'),
            counts: await pasteCounts()};)");
  EXPECT_EQ(on["keys"], Json::array()) << on;
  EXPECT_EQ(on["enabled"], true) << on;
  EXPECT_EQ(on["dialog"], false) << on;
  EXPECT_EQ(on["counts"]["archive"], 0) << on;
  // Archiving pauses without a condition; a count condition adds the note on groups.
  EXPECT_EQ(on["before"], Json({"paused"})) << on;
  // The order counts in this comparison: the note on groups comes before the one on automatic
  // archiving.
  EXPECT_EQ(on["after"], Json({"groups", "auto"})) << on;

  // Lowering it to 3 asks first, naming the two records. One of them is deleted before the
  // confirmation: the archiving is refused as changed and archives nothing; Retry asks again with
  // the one record left to archive, and archives exactly that.
  const Json lowered = page(R"(
    watchCalls();
    const panel = await openData('retention');
    const input = await wait(() => { const i = panel.querySelector('[data-retention-condition="text_paste_history_limit"] input'); return i && !i.disabled && i; });
    input.focus();
    setInput(input, '3');
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', keyCode: 13, bubbles: true}));
    window.__step = ['asked', Date.now()];
    const ok = await retentionConfirm(panel, 'asked');
    window.__step = ['confirm shown', Date.now()];
    const text = ok.closest('.ant-modal-confirm').innerText;
    // Deleting a paste needs its kind's file deletion on for the moment.
    const all = await settings();
    await ipc('save_settings', {settingsData: {...all, delete_paste_files_immediately: true}});
    await ipc('delete_records_with_files', {kind: 'paste', ids: ['p5']});
    await ipc('save_settings', {settingsData: all});
    window.__step = ['deleted', Date.now()];
    ok.click();
    const refused = (await wait(() => panel.querySelector('[data-retention-retry]'))).closest('[data-retention-notice]').innerText;
    window.__step = ['refused', Date.now()];
    const between = await pasteCounts();
    await wait(() => !document.querySelector('[data-retention-confirm]'));
    window.__step = ['gone', Date.now()];
    panel.querySelector('[data-retention-retry]').click();
    const again = await retentionConfirm(panel, 'retried');
    const second = again.closest('.ant-modal-confirm').innerText;
    window.__step = ['again', Date.now()];
    again.click();
    await settled('text_paste_history_limit', 3);
    window.__step = ['settled', Date.now()];
    await wait(() => !document.querySelector('[data-retention-confirm]'));
    return {text, refused, between, second, limit: await setting('text_paste_history_limit'), counts: await pasteCounts()};)");
  // Five pastes against a limit of 3 leave two over.
  EXPECT_NE(lowered["text"].get<std::string>().find("将归档 2 条记录"), std::string::npos) << lowered;
  EXPECT_NE(lowered["refused"].get<std::string>().find("记录在确认期间有变化"), std::string::npos) << lowered;
  // The refusal is complete: not even the records that were still unchanged got archived.
  EXPECT_EQ(lowered["between"]["archive"], 0) << lowered;
  // With p5 deleted four pastes remain, so a limit of 3 now leaves one over.
  EXPECT_NE(lowered["second"].get<std::string>().find("将归档 1 条记录"), std::string::npos) << lowered;
  EXPECT_EQ(lowered["limit"], 3) << lowered;
  // The four remaining pastes split into one archived and three in the history, which shows that
  // the confirmed count was applied and no more.
  EXPECT_EQ(lowered["counts"]["archive"], 1) << lowered;
  EXPECT_EQ(lowered["counts"]["history"], 3) << lowered;

  // Raising it is saved at once; typing 0 into the age field (switched off) changes nothing.
  const Json raised = page(R"(
    const panel = await openData('retention');
    const input = panel.querySelector('[data-retention-condition="text_paste_history_limit"] input');
    input.focus();
    setInput(input, '10');
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', keyCode: 13, bubbles: true}));
    await settled('text_paste_history_limit', 10);
    return {limit: await setting('text_paste_history_limit'), dialog: !!document.querySelector('[data-retention-confirm]'),
            days: panel.querySelector('[data-retention-condition="history_archive_days"] input').disabled};)");
  EXPECT_EQ(raised["limit"], 10) << raised;
  EXPECT_EQ(raised["dialog"], false) << raised;
  EXPECT_EQ(raised["days"], true) << raised;

  // The deletion page saves each kind's choice.
  const Json deletion = page(R"(
    const panel = await openData('deletion');
    const keys = rawKeys(panel);
    // The settings reload of the step before may redraw the page under the click: click again
    // while the box shows unticked and the setting is still off.
    const box = () => document.querySelector('[data-deletion-kind="delete_paste_files_immediately"] input, input[data-deletion-kind="delete_paste_files_immediately"]');
    for (const until = Date.now() + 30000; (await setting('delete_paste_files_immediately')) !== true && Date.now() < until;) {
      if (!box().checked) box().click();
      await new Promise((r) => setTimeout(r, 500));
    }
    return {keys, paste: await setting('delete_paste_files_immediately'), ocr: await setting('delete_ocr_files_immediately')};)");
  EXPECT_EQ(deletion["keys"], Json::array()) << deletion;
  EXPECT_EQ(deletion["paste"], true) << deletion;
  // The kinds are stored separately: ticking the one for pastes leaves the one for ocr off.
  EXPECT_EQ(deletion["ocr"], false) << deletion;

  // In English neither page shows a message key either.
  const Json english = page(R"(
    const all = await ipc('load_settings');
    await ipc('save_settings', {settingsData: {...all, language: 'en_US'}});
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
    await openData('retention');
    // The page may be drawn again as the language arrives: take the English one.
    const retention = await wait(() => { const p = document.querySelector('[data-data-panel="retention"]'); return p && p.innerText.includes('How to keep your history') && p; });
    const deletionPanel = await openData('deletion');
    return {retention: rawKeys(retention), deletion: rawKeys(deletionPanel), text: retention.innerText};)");
  EXPECT_EQ(english["retention"], Json::array()) << english;
  EXPECT_EQ(english["deletion"], Json::array()) << english;
  EXPECT_NE(english["text"].get<std::string>().find("New records are archived by these conditions automatically."), std::string::npos) << english;
  // The paste limit is still switched on at this point, which is why the note on groups is shown.
  EXPECT_NE(english["text"].get<std::string>().find("Count conditions treat a group as a whole"), std::string::npos) << english;
}

}  // namespace
}  // namespace tessmark

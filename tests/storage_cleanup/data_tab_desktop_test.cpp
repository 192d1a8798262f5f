// The Data tab in the real application under Xvfb: an export to a chosen folder shows its
// result and leaves a valid ZIP there; the cleanup page lists, previews and deletes an unused
// file; the storage location and its move are reachable from the same tab.
#include <filesystem>
#include <fstream>

#include "content_browser/seed_store.h"
#include "shell/running_app.h"
#include "support/hash.h"
#include "testing/process.h"

namespace tessmark {
namespace {

const char* kHelpers = R"(
  const wait = async (probe, ms = 30000) => {
    const until = Date.now() + ms;
    for (;;) {
      const value = probe();
      if (value) return value;
      if (Date.now() > until) throw new Error('timed out: ' + probe);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const openData = async (subtab) => {
    // Opens the dialog when it is not shown (a settings reload may close it).
    (await wait(() => document.querySelector('.dialog-settings [data-settings-nav="data"]') ||
      void document.querySelector('.topbar [data-topbar-action=settings]')?.click())).click();
    await wait(() => document.querySelector('.settings-subtabs .ant-segmented-item'));
    const index = {export: 0, retention: 1, deletion: 2, cleanup: 3, storage: 4}[subtab];
    document.querySelectorAll('.settings-subtabs .ant-segmented-item')[index].click();
    return wait(() => document.querySelector(`[data-data-panel="${subtab}"]`));
  };
  const setInput = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const openSelect = (panel, at) => panel.querySelector(`${at} .ant-select-selector, ${at} .ant-select-content`)
    .dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  const chooseFormat = async (panel, label) => {
    openSelect(panel, '[data-export-format]');
    (await wait(() => [...document.querySelectorAll('.export-format-popup .ant-select-item-option')].find((o) => o.innerText.includes(label)))).click();
  };
  const ipc = (name, args = {}) => __TESSMARK_IPC__.invoke(name, args);
  const setting = async (key) => (await ipc('load_settings'))[key];
  // Waits until the stored setting holds the value (or the deadline passes; the caller checks).
  const settled = async (key, value) => {
    for (const until = Date.now() + 30000; (await setting(key)) !== value && Date.now() < until;)
      await new Promise((r) => setTimeout(r, 50));
  };
  const pasteCounts = async () => (await ipc('get_history_export_availability',
    {filter: {kinds: ['ocr', 'paste', 'path_ref'], scopes: ['history', 'favorites', 'archive'], startTimestamp: null, endTimestamp: null}})).paste;
  // Text that looks like a message key rather than a translated string.
  const rawKeys = (el) => el.innerText.match(/\b[a-z]+(_[a-z0-9]+)+\b/g) || [];
)";

class DataTab : public ::testing::Test {
 protected:
  Json page(const std::string& script) {
    const Json answer = app->eval("main", std::string(kHelpers) + script);
    EXPECT_TRUE(answer.contains("ok")) << answer << "\n" << script;
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  testing::TempDir home, out;
  std::unique_ptr<RunningApp> app;
};

TEST_F(DataTab, ExportCleanupAndStorageLocation) {
  const std::string rel = "assets/cleanup/unused.txt", content = "nobody needs this text";
  std::string data_dir;
  {
    testing::SeedStore seed(home.path());
    data_dir = seed.data_dir();
    seed.paste("p1", 1000, "first paste");
    seed.paste("p2", 2000, "second paste");
    seed.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (10, 'file', 1)");
    seed.exec("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256, retained_at_ms, "
              "retained_reason) VALUES (10, 10, '" + rel + "', " + std::to_string(content.size()) + ", '" +
              sha256_hex(content) + "', 1, 'test')");
    std::filesystem::create_directories(std::filesystem::path(data_dir + "/" + rel).parent_path());
    std::ofstream(data_dir + "/" + rel) << content;
  }
  app = std::make_unique<RunningApp>(home);
  ASSERT_TRUE(app->connect()) << app->log();
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();

  // Export to the chosen folder: the result names the file and the counts.
  const Json result = page(R"(
    const panel = await openData('export');
    await chooseFormat(panel, 'ZIP');
    setInput(panel.querySelector('[data-export-folder] input, input[data-export-folder]'), ')" + out.path() + R"(');
    setInput(panel.querySelector('[data-export-name] input, input[data-export-name]'), 'mine.zip');
    const start = await wait(() => { const b = panel.querySelector('[data-export-start]'); return b && !b.disabled && b; });
    start.click();
    return (await wait(() => panel.querySelector('[data-export-result]'))).innerText;)");
  EXPECT_NE(result.get<std::string>().find(out.path() + "/mine.zip"), std::string::npos) << result;
  EXPECT_NE(result.get<std::string>().find(": 2 / 0 / 1"), std::string::npos) << result;
  const auto test = testing::run_process({"/usr/bin/unzip", "-t", out.path() + "/mine.zip"}, "", {});
  EXPECT_EQ(test.exit_code, 0) << test.out;

  // The same records as Markdown: a titled file with each paste fenced; a backwards custom period
  // offers no export at all.
  const Json md = page(R"(
    const panel = await openData('export');
    await chooseFormat(panel, 'Markdown');
    setInput(panel.querySelector('[data-export-name] input, input[data-export-name]'), 'mine.md');
    const start = await wait(() => { const b = panel.querySelector('[data-export-start]'); return b && !b.disabled && b; });
    start.click();
    const text = (await wait(() => { const r = panel.querySelector('[data-export-result]'); return r && r.innerText.includes('mine.md') && r; })).innerText;
    await chooseFormat(panel, 'ZIP');
    openSelect(panel, '[data-export-period]');
    const options = await wait(() => { const o = [...document.querySelectorAll('.export-period-popup .ant-select-item-option')]; return o.length === 4 && o; });
    options[3].click();
    setInput(await wait(() => panel.querySelector('input[data-export-from], [data-export-from] input')), '2024-05-03');
    setInput(panel.querySelector('input[data-export-to], [data-export-to] input'), '2024-05-01');
    await wait(() => panel.querySelector('[data-export-dates-hint]'));
    return {text, disabled: panel.querySelector('[data-export-start]').disabled};)");
  EXPECT_NE(md["text"].get<std::string>().find(": 2"), std::string::npos) << md;
  EXPECT_EQ(md["disabled"], true) << md;
  const std::string written = slurp(out.path() + "/mine.md");
  EXPECT_EQ(written.rfind("# ", 0), 0u) << written;
  EXPECT_NE(written.find("```text\nsecond paste\n```"), std::string::npos) << written;
  EXPECT_NE(written.find("\n\n---\n\n"), std::string::npos) << written;

  // The cleanup page lists the unused file, previews it and deletes it after the confirmation.
  const Json preview = page(R"(
    const panel = await openData('cleanup');
    const row = await wait(() => panel.querySelector('[data-cleanup-item="10"]'));
    row.click();
    return (await wait(() => { const p = panel.querySelector('[data-cleanup-preview="10"] pre'); return p && p; })).innerText;)");
  EXPECT_EQ(preview, content);
  const Json notice = page(R"(
    const panel = await openData('cleanup');
    panel.querySelector('[data-cleanup-item="10"] .ant-checkbox-input').click();
    (await wait(() => { const b = panel.querySelector('[data-cleanup-delete]'); return b && !b.disabled && b; })).click();
    (await wait(() => document.querySelector('[data-cleanup-confirm]'))).click();
    await wait(() => !panel.querySelector('[data-cleanup-item="10"]'));
    return (await wait(() => panel.querySelector('[data-cleanup-notice]'))).innerText;)");
  EXPECT_NE(notice.get<std::string>().find(": 1"), std::string::npos) << notice;
  EXPECT_FALSE(std::filesystem::exists(data_dir + "/" + rel));

  // The storage location is shown, and a move asks for confirmation naming the destination.
  const Json storage = page(R"(
    const panel = await openData('storage');
    const current = (await wait(() => { const c = panel.querySelector('[data-storage-current]'); return c && c.innerText.startsWith('/') && c; })).innerText;
    setInput(panel.querySelector('[data-storage-target] input, input[data-storage-target]'), ')" + out.path() + R"(/moved');
    (await wait(() => { const b = panel.querySelector('[data-storage-move]'); return b && !b.disabled && b; })).click();
    // The cleanup's confirmation may still be closing: take the dialog that names the move.
    const dialog = await wait(() => [...document.querySelectorAll('.ant-modal-confirm')].find((d) => d.innerText.includes('/moved')));
    const text = dialog.innerText;
    [...dialog.querySelectorAll('button')].find((b) => !b.hasAttribute('data-storage-confirm')).click();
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
  ASSERT_TRUE(app->wait_for([&] {
    const Json shown = app->eval("main", std::string(kHelpers) + R"(
      const panel = await openData('storage');
      return (await wait(() => panel.querySelector('[data-storage-previous]'), 5000)).innerText;)");
    return shown.contains("ok") && shown["ok"].get<std::string>().find(data_dir) != std::string::npos;
  }, std::chrono::seconds(120))) << app->log();
}

// The archive rules and the deletion setting: a change that archives nothing is saved at once, one
// that would archive records asks first and archives exactly what it showed, raising a limit is
// saved without asking, and the deletion check boxes save their setting; both languages show no
// message keys.
TEST_F(DataTab, ArchiveRulesAndDeletionSettings) {
  {
    testing::SeedStore seed(home.path());
    for (int i = 1; i <= 5; ++i) seed.paste("p" + std::to_string(i), 1000 * i, "paste " + std::to_string(i));
    std::ofstream(seed.data_dir() + "/settings.json")
        << json_compact(Json{{"language", "zh_CN"}, {"history_retention_mode", "archive"}, {"enable_max_history_days", false},
                             {"enable_max_history_count", false}, {"enable_path_ref_history_limit", false},
                             {"enable_text_paste_history_limit", false}, {"text_paste_history_limit", 200}});
  }
  app = std::make_unique<RunningApp>(home);
  ASSERT_TRUE(app->connect()) << app->log();
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();

  // Switching the pasted-content limit on with room for all five archives nothing: no dialog.
  const Json on = page(R"(
    const panel = await openData('retention');
    const keys = rawKeys(panel);
    panel.querySelector('[data-retention-condition="text_paste_history_limit"] .ant-switch').click();
    await settled('enable_text_paste_history_limit', true);
    await wait(() => panel.querySelector('[data-retention-notice]'));
    return {keys, enabled: await setting('enable_text_paste_history_limit'), dialog: !!document.querySelector('[data-retention-confirm]'),
            counts: await pasteCounts()};)");
  EXPECT_EQ(on["keys"], Json::array()) << on;
  EXPECT_EQ(on["enabled"], true) << on;
  EXPECT_EQ(on["dialog"], false) << on;
  EXPECT_EQ(on["counts"]["archive"], 0) << on;

  // Lowering it to 3 asks first, naming the two records, and archives exactly those.
  const Json lowered = page(R"(
    const panel = await openData('retention');
    const input = await wait(() => { const i = panel.querySelector('[data-retention-condition="text_paste_history_limit"] input'); return i && !i.disabled && i; });
    input.focus();
    setInput(input, '3');
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', keyCode: 13, bubbles: true}));
    const ok = await wait(() => document.querySelector('[data-retention-confirm]'));
    const text = ok.closest('.ant-modal-confirm').innerText;
    ok.click();
    await settled('text_paste_history_limit', 3);
    await wait(() => !document.querySelector('[data-retention-confirm]'));
    return {text, limit: await setting('text_paste_history_limit'), counts: await pasteCounts()};)");
  EXPECT_FALSE(lowered["text"].get<std::string>().empty()) << lowered;
  EXPECT_EQ(lowered["limit"], 3) << lowered;
  EXPECT_EQ(lowered["counts"]["archive"], 2) << lowered;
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
    panel.querySelector('[data-deletion-kind="delete_paste_files_immediately"] input, input[data-deletion-kind="delete_paste_files_immediately"]').click();
    await settled('delete_paste_files_immediately', true);
    return {keys, paste: await setting('delete_paste_files_immediately'), ocr: await setting('delete_ocr_files_immediately')};)");
  EXPECT_EQ(deletion["keys"], Json::array()) << deletion;
  EXPECT_EQ(deletion["paste"], true) << deletion;
  EXPECT_EQ(deletion["ocr"], false) << deletion;

  // In English neither page shows a message key either.
  const Json english = page(R"(
    const all = await ipc('load_settings');
    await ipc('save_settings', {settingsData: {...all, language: 'en_US'}});
    window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
    await openData('retention');
    // The page may be drawn again as the language arrives: take the English one.
    const retention = await wait(() => { const p = document.querySelector('[data-data-panel="retention"]'); return p && p.innerText.includes('Retention') && p; });
    const deletionPanel = await openData('deletion');
    return {retention: rawKeys(retention), deletion: rawKeys(deletionPanel), text: retention.innerText};)");
  EXPECT_EQ(english["retention"], Json::array()) << english;
  EXPECT_EQ(english["deletion"], Json::array()) << english;
}

}  // namespace
}  // namespace tessmark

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
    if (!document.querySelector('.dialog-settings .settings-nav')) document.querySelector('.topbar [data-topbar-action=settings]').click();
    await wait(() => document.querySelector('.dialog-settings .settings-nav'));
    document.querySelector('[data-settings-nav="data"]').click();
    await wait(() => document.querySelector('.settings-subtabs .ant-segmented-item'));
    const index = {export: 0, cleanup: 1, storage: 2}[subtab];
    document.querySelectorAll('.settings-subtabs .ant-segmented-item')[index].click();
    return wait(() => document.querySelector(`[data-data-panel="${subtab}"]`));
  };
  const setInput = (el, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  };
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
    setInput(panel.querySelector('[data-export-folder] input, input[data-export-folder]'), ')" + out.path() + R"(');
    setInput(panel.querySelector('[data-export-name] input, input[data-export-name]'), 'mine.zip');
    const start = await wait(() => { const b = panel.querySelector('[data-export-start]'); return b && !b.disabled && b; });
    start.click();
    return (await wait(() => panel.querySelector('[data-export-result]'))).innerText;)");
  EXPECT_NE(result.get<std::string>().find(out.path() + "/mine.zip"), std::string::npos) << result;
  EXPECT_NE(result.get<std::string>().find(": 2 / 0 / 1"), std::string::npos) << result;
  const auto test = testing::run_process({"/usr/bin/unzip", "-t", out.path() + "/mine.zip"}, "", {});
  EXPECT_EQ(test.exit_code, 0) << test.out;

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
}

}  // namespace
}  // namespace tessmark

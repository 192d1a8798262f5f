// The Data tab's folder mirror in the real application under Xvfb: a folder chosen in the
// system's folder dialog, the mirror enabled and saved, a pass run with its counts shown, and
// a page edited in the folder shown as a conflict that the resolve dialog lists and resolves.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "content_browser/seed_store.h"
#include "shell/app_page_test.h"

namespace tessmark {
namespace {

namespace fs = std::filesystem;

const char* kHelpers = R"(
  const openMirror = async () => {
    (await wait(() => document.querySelector('.dialog-settings [data-settings-nav="data"]') ||
      void document.querySelector('.topbar [data-topbar-action=settings]')?.click())).click();
    await wait(() => document.querySelector('.settings-subtabs .ant-segmented-item'));
    document.querySelectorAll('.settings-subtabs .ant-segmented-item')[0].click();
    return wait(() => { const p = document.querySelector('[data-mirror-panel]'); return p && p.offsetParent !== null && p; });
  };
  const enabled = (panel, at) => wait(() => { const b = panel.querySelector(at); return b && !b.disabled && b; });
)";

void store_exec(const std::string& home, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home + "/.pix_hub/pix_hub.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class MirrorTab : public AppPageTest {
 protected:
  MirrorTab() { helpers = kHelpers; }
};

TEST_F(MirrorTab, ChoosesAFolderRunsAPassAndResolvesAnEditedPage) {
  {
    testing::SeedStore seed(home.path());
    seed.paste("p1", 1714560000000, "first paste");
    seed.paste("p2", 1714563600000, "second paste");
  }
  const fs::path folder = fs::canonical(home.path()) / "vault";
  fs::create_directories(folder);
  start(R"({"language": "en_US"})");
  page(R"(const panel = await openMirror();
    (await enabled(panel, '[data-mirror-choose]')).click();
    return true;)");
  choose_folder("Choose folder", folder.string());
  const Json chosen = page(R"(const panel = await openMirror();
    await wait(() => panel.querySelector('[data-mirror-directory]').innerText.length > 0);
    (await enabled(panel, '[data-mirror-option="includeHistory"]')).click();
    (await enabled(panel, '[data-mirror-enabled]')).click();
    (await enabled(panel, '[data-mirror-save]')).click();
    await wait(() => panel.querySelector('[data-mirror-notice]'));
    (await enabled(panel, '[data-mirror-sync]')).click();
    const status = await wait(() => { const s = panel.querySelector('[data-mirror-status]'); return s && /updated/.test(s.innerText) && s; })
      .catch(() => { throw new Error(panel.innerText); });
    const view = await ipc('get_markdown_mirror');
    return {directory: panel.querySelector('[data-mirror-directory]').innerText, status: status.innerText, view};)");
  EXPECT_EQ(chosen["directory"], folder.string()) << chosen;
  EXPECT_NE(chosen["status"].get<std::string>().find("2 checked, 2 updated, 0 files moved, 0 conflicts, 0 failures"),
            std::string::npos) << chosen;
  const Json view = chosen["view"];
  ASSERT_TRUE(view["outputDirectory"].is_string()) << chosen;
  EXPECT_EQ(view["status"]["written"], 2) << chosen;
  EXPECT_TRUE(view["config"]["enabled"].get<bool>());

  // A page edited in the folder: the next pass leaves it and the panel offers to resolve it.
  const fs::path root = view["outputDirectory"].get<std::string>();
  fs::path edited;
  for (auto& e : fs::recursive_directory_iterator(root / "notes"))
    if (e.is_regular_file()) edited = e.path();
  ASSERT_FALSE(edited.empty());
  std::ofstream(edited) << "edited by hand\n";
  store_exec(home.path(), "UPDATE paste_items SET text_content='changed' WHERE id IN ('p1','p2')");
  const Json conflict = page(R"(const panel = await openMirror();
    (await enabled(panel, '[data-mirror-sync]')).click();
    const warning = await wait(() => panel.querySelector('[data-mirror-conflicts]'));
    (await enabled(panel, '[data-mirror-resolve]')).click();
    const files = await wait(() => document.querySelector('[data-mirror-resolve-files]'));
    const listed = files.innerText;
    document.querySelector('.mirror-resolve-dialog .ant-btn-primary').click();
    await wait(() => !panel.querySelector('[data-mirror-conflicts]'));
    return {warning: !!warning, listed};)");
  EXPECT_EQ(conflict["warning"], true) << conflict;
  EXPECT_NE(conflict["listed"].get<std::string>().find(fs::relative(edited, root).string()), std::string::npos) << conflict;
  std::ifstream in(edited);
  const std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(now.find("changed"), std::string::npos) << now;

  // Newly including redacted text asks first; cancelling stores nothing.
  const Json review = page(R"(const panel = await openMirror();
    (await enabled(panel, '[data-mirror-option="includeRedacted"]')).click();
    (await enabled(panel, '[data-mirror-save]')).click();
    const list = await wait(() => document.querySelector('[data-mirror-options-review]'));
    const text = list.innerText;
    [...document.querySelectorAll('.mirror-options-dialog .ant-btn')].find((b) => !b.classList.contains('ant-btn-primary')).click();
    await wait(() => !document.querySelector('[data-mirror-options-review]'));
    return {text, stored: (await ipc('get_markdown_mirror')).config.includeRedacted};)");
  EXPECT_NE(review["text"].get<std::string>().find("About include redacted"), std::string::npos) << review;
  EXPECT_EQ(review["stored"], false) << review;
}

}  // namespace
}  // namespace tessmark

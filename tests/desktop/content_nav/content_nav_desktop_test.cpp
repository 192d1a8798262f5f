// The workspace navigation and the content input of the main window, as a user meets them in
// the running application: a browser script drives the page through the test bridge against
// the real back end and prints one line per check.
#include <string>
#include <vector>

#include "testing/running_app.h"

namespace tessmark {
namespace {

// Runs one of this folder's browser scripts against a fresh application and holds it to its plan
// of checks; a script that says its back end lacks a command is held to `without_save` instead.
void run_page_script(const std::string& script, int planned, int without_save = 0) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, script, {home.path()});
  const bool reduced = browser.out.find("note: this back end cannot save") != std::string::npos;
  expect_page_plan(browser, reduced ? without_save : planned);
}

TEST(ContentNav, NavigationBarKeysReorderBrowseModeAndPdfPlaceholder) {
  run_page_script("content_nav_page.mjs", 18, /*without_save=*/9);
}

TEST(ContentNav, PastedAndDroppedContentBecomesTheNewestRecords) { run_page_script("content_input_page.mjs", 7); }

}  // namespace
}  // namespace tessmark

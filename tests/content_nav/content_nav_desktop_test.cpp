// The workspace navigation and the content input of the main window, as a user meets them in
// the running application: a browser script drives the page through the test bridge against
// the real back end and prints one line per check.
#include <string>
#include <vector>

#include "shell/running_app.h"

namespace tessmark {
namespace {

// Runs one of this folder's browser scripts against a fresh application and checks its lines;
// a script that says its back end lacks a command is held to `without_save` instead.
void run_page_script(const std::string& script, const std::vector<std::string>& lines, const std::vector<std::string>& without_save = {}) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, script, {home.path()});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  const bool reduced = browser.out.find("note: this back end cannot save") != std::string::npos;
  for (const auto& line : reduced ? without_save : lines) EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
}

TEST(ContentNav, NavigationBarKeysReorderBrowseModeAndPdfPlaceholder) {
  run_page_script("content_nav_page.mjs",
                  {"default order shown", "a choice made before the settings arrive stays", "number key chooses the option",
                   "number past the options does nothing", "arrows cycle and wrap", "number keys ignored while typing", "a 4 px drag is a click",
                   "dragged option moves and the order is stored", "Alt+Right moves the current option",
                   "failed save shows the notice and keeps the order", "combined mode collapses the content block",
                   "content returns to the last per-kind workspace", "a choice that sends the motion back still marks the option", "context menu under the host by Shift+F10",
                   "default order restored", "order and mode survive a reload", "PDF placeholder gone from the content tabs"},
                  {"default order shown", "a choice made before the settings arrive stays", "number key chooses the option",
                   "number past the options does nothing", "arrows cycle and wrap",
                   "number keys ignored while typing", "a 4 px drag is a click", "failed save shows the notice and keeps the order",
                   "PDF placeholder gone from the content tabs"});
}

TEST(ContentNav, PastedAndDroppedContentBecomesTheNewestRecords) {
  run_page_script("content_input_page.mjs",
                  {"pasted text lands in the draft", "saved text is the newest record", "pasted paths become file references at the top",
                   "a missing path keeps the text as text", "pasted image becomes the newest image record",
                   "dropped file becomes the newest file reference", "a drop of 101 files is refused and saves nothing"});
}

}  // namespace
}  // namespace tessmark

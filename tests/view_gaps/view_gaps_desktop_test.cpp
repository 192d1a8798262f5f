// The title bar's view switch locked while a list action runs, the template choice of recognising
// a record again on a model server, and images created by LAN sync recognised automatically and
// marked as received, and the original-image viewer of the detail pane
// (frontend/tests/browser/view_gaps_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

TEST(ViewGaps, ViewSwitchLockTemplateChoiceAndReceivedImagesInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "view_gaps_page.mjs");
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"a running list action locks the title bar's view switch until it ends",
                           "recognising again asks for the template, starting on the current one; cancel recognises nothing",
                           "the choice offers the five presets and the user's template",
                           "the run sends the chosen template's prompt and the new version is named after it",
                           "the choice applies to that run only",
                           "the control bar's template select stores a template or a preset with its prompt", "the history tab shows the received image's recognition",
                           "the received image gets its text as a version of the record sync wrote",
                           "an image already offered is not recognised again",
                           "the original image opens in its own viewer from the detail pane and closes with Esc",
                           "the received image is marked in the detail pane and the result view, other records are not"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark

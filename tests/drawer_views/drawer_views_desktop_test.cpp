// Application rules in the tag drawer (added, edited under its version, refused on conflict,
// removed, its tag on a record the program copied), the annotation editor over a saved image,
// and the markdown preview of a hostile record, in Chromium against the real application
// (frontend/tests/browser/drawer_views_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

// Starts the application on an empty home, hands its display to a page script run in a browser,
// then judges the run twice: by the script's exit code and by the check names found in its output.
// The checks themselves run in the script, so this body only proves that each named one was
// reported.
TEST(DrawerViews, AppRulesAnnotationAndMarkdownPreviewInChromium) {
  // Declared before the application so that it is destroyed after it: the directory outlives the
  // process object that uses it.
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string display = app.app_environment("DISPLAY");
  // An empty display ends the test here, before a browser is started with a blank first argument.
  ASSERT_FALSE(display.empty());
  auto browser = run_browser_page(app, "drawer_views_page.mjs",
                                  {display, app.app_environment("XAUTHORITY"),
                                   testing::build_dir() + "/tests/clipboard_collection/clip_owner"});
  // Does not stop the test, so after a non-zero exit the loop below still names the checks that
  // were not reached.
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  // Each string must match the script's wording exactly; rewording a check there means changing it
  // here too.
  for (const char* line : {"a rule binding a tag is added through the editor and shown on the application",
                           "the rule is edited under its version",
                           "a save over a newer version is refused with the conflict text and keeps the editor open",
                           "a record attributed to the program gets the rule's tag",
                           "the rule is removed and the application is listed without it",
                           "the rules section shows no raw message keys in Chinese",
                           "saving the annotation says the original is unchanged",
                           "the annotated image is stored as the record's edited version with its document",
                           "the rendered version holds the drawn rectangle, arrow and text",
                           "the original image stays readable and unchanged",
                           "the annotation editor shows no raw message keys in Chinese",
                           "the image pane shows the edited version first and switches to the original",
                           "the markdown table renders",
                           "no script of the record reaches the page: no handler, no script element, no image source",
                           "a javascript: link loses its address, a mail link keeps it",
                           "allowed raw HTML and bullet lines render",
                           "English shows no raw message keys in the rules section and the editor"}) {
    // Looks anywhere in standard output, so order does not matter, and text found only in the
    // error stream does not count.
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark

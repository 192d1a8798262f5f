// The AI history panel of the main window on a store holding AI text edits, from headless
// Chromium through the test bridge (frontend/tests/browser/ai_history_page.mjs): the pending
// changes listed newest first, a change previewed, undone and confirmed, a failed command's
// message, and a manual edit over a pending AI change.
#include "../shell/running_app.h"
#include "ai_history/ai_writes.h"

namespace tessmark {
namespace {

TEST(AiHistoryPanel, ListsPreviewsUndoesAndConfirmsInChromium) {
  testing::TempDir home;
  {
    testing::SeedStore seed(home.path());
    testing::AiWrites ai(seed);
    seed.ocr("r1", 1000, "original words");
    seed.ocr("r2", 2000, "second record");
    seed.ocr("r3", 3000, "third record");
    ai.operation("op1", 10000, "UPDATE ocr_records SET result='AI rewrote this' WHERE id='r1'", "update_record_text");
    ai.operation("op2", 20000, "UPDATE ocr_records SET result='AI second' WHERE id='r2'", "update_record_text");
    ai.operation("op3", 30000, "UPDATE ocr_records SET result='AI third' WHERE id='r3'", "update_record_text");
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_history_page.mjs");
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the pending AI changes are listed newest first",
                           "an expanded operation shows its change before and after",
                           "the change viewer shows the record's current text",
                           "undo restores the record and the record list shows the old text at once",
                           "the undone operation leaves the pending list and is listed as undone",
                           "confirm keeps the change and the operation is listed as kept",
                           "a failed undo shows its message in the dialog and keeps the operation",
                           "a manual edit over a pending AI change asks before saving",
                           "the review's link opens the history on the related change",
                           "English shows no raw message keys in the panel"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark

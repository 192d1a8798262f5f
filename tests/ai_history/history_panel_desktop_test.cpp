// The AI history panel of the main window on a store holding AI text edits, from headless
// Chromium through the test bridge (frontend/tests/browser/ai_history_page.mjs): the pending
// changes listed newest first, a change previewed, undone and confirmed, a failed command's
// message, and a manual edit over a pending AI change; and the review of the AI's cleanup
// suggestions opened from the tag manager (frontend/tests/browser/ai_cleanup_page.mjs).
#include "testing/running_app.h"
#include "ai_history/ai_writes.h"
#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"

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
  expect_page_plan(browser, 10);
}

TEST(AiCleanupReview, ListsViewsAndKeepsSuggestionsInChromium) {
  testing::TempDir home;
  {
    testing::SeedStore seed(home.path());
    testing::AiWrites ai(seed);
    seed.ocr("r1", 1000, "blurry screenshot");
    seed.paste("p1", 2000, "Stale note");
    ai.operation("op", 3000,
                 "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) VALUES"
                 "('ocr','r1','Out of focus','sha256:old','suggested',50),('paste','p1','Old','sha256:old','suggested',60)",
                 "suggest_cleanup");
    // r1 as it was when the AI suggested it: the version the store answers for it now. This
    // write overtakes r1's pending AI change, as any later write does.
    testing::IpcSession ipc(home.path());
    Json list = testing::ok(ipc.call("list_ai_cleanup_suggestions", {{"offset", 0}}));
    ASSERT_EQ(ipc.finish(), 0);
    for (const Json& item : list["records"])
      if (item["id"] == "r1")
        seed.exec("UPDATE ai_cleanup_suggestions SET content_version=" +
                  testing::SeedStore::q(item["contentVersion"].get<std::string>()) + " WHERE record_id='r1'");
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_cleanup_page.mjs");
  expect_page_plan(browser, 8);
}

}  // namespace
}  // namespace tessmark

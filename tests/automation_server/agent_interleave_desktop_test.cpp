// An agent's writes through the published MCP client and the user's edits in the main window,
// interleaved, from headless Chromium through the test bridge
// (frontend/tests/browser/ai_agent_interleave_page.mjs): edits of different records both
// stand; the user's edit over the agent's unreviewed change is answered AI_REVIEW_REQUIRED and
// changes nothing; once the change is confirmed the same edit goes through, no text lost.
#include "../shell/running_app.h"
#include "automation_server/mcp_client.h"
#include "content_browser/seed_store.h"

namespace tessmark {
namespace {

TEST(AgentAndUserEdits, InterleaveWithoutLosingEitherInChromium) {
  testing::TempDir home;
  {
    testing::SeedStore seed(home.path());
    seed.ocr("w1", 1000, "Invoice March");
    seed.ocr("w2", 2000, "Receipt May");
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_agent_interleave_page.mjs", {std::to_string(testing::free_port())});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"AI access is on for the agent", "the agent's correction is stored and the window shows it",
                           "the user's edit of another record is saved without a question and the agent's edit stays",
                           "the back end answers the user's edit over the pending change AI_REVIEW_REQUIRED",
                           "declined, the edit changes nothing and the agent's change stays pending",
                           "after the agent's change is confirmed the user's edit is saved without a question",
                           "every text is kept as a version and the agent reads the user's edit"})
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
}

}  // namespace
}  // namespace tessmark

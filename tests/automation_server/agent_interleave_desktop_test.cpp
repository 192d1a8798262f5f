// An agent's writes through the published MCP client and the user's edits in the main window,
// interleaved, from headless Chromium through the test bridge
// (frontend/tests/browser/ai_agent_interleave_page.mjs): edits of different records both
// stand; the user's edit over the agent's unreviewed change is answered AI_REVIEW_REQUIRED and
// changes nothing; once the change is confirmed the same edit goes through, no text lost.
#include "testing/running_app.h"
#include "automation_server/mcp_client.h"
#include "testing/seed_store.h"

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
  expect_page_plan(browser, 7);
}

}  // namespace
}  // namespace tessmark

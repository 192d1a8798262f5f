// The AI access panel of the main window, from headless Chromium through the test bridge
// (frontend/tests/browser/ai_access_page.mjs): outside access, a workspace and an action
// switched on, and the copied client configuration, read from the X clipboard with xclip and
// given as a configuration file to the published MCP client library, which connects.
#include <filesystem>
#include <fstream>

#include "automation_server/mcp_client.h"
#include "testing/running_app.h"
#include "testing/seed_store.h"
#include "support/clock.h"

namespace tessmark {
namespace {

TEST(AiAccessPanel, SwitchesGrantsAndCopiesAConfigurationThatConnects) {
  testing::TempDir home;
  // Access stays off, as on a fresh start, but on a port the system gave: another Tessmark on
  // the machine may hold the default one.
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/device-transfer-ai-settings.json")
      << Json{{"version", 1}, {"token", ""}, {"port", testing::free_port()}, {"realtimeTextEnabled", true}, {"aiEnabled", false}}.dump();
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_access_page.mjs");
  expect_page_plan(browser, 7);

  const std::vector<std::string> x_env = {"DISPLAY=" + app.app_environment("DISPLAY"),
                                          "XAUTHORITY=" + app.app_environment("XAUTHORITY")};
  testing::ProcessResult clip;
  ASSERT_TRUE(app.wait_for([&] {
    clip = testing::run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", x_env);
    return clip.exit_code == 0 && clip.out.find("mcpServers") != std::string::npos;
  })) << clip.out << clip.err;
  const std::string config = (std::filesystem::path(home.path()) / "mcp.json").string();
  const std::string calls = (std::filesystem::path(home.path()) / "calls.json").string();
  std::ofstream(config) << clip.out;
  std::ofstream(calls) << R"([{"name":"list_devices","arguments":{}}])";
  const auto agent = testing::run_process(
      {"/usr/bin/node", source_dir() + "/tests/automation_server/sdk_client.mjs", "--config", config, "2025-11-25", calls},
      "", {"NODE_PATH=" + source_dir() + "/node_modules"});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  const Json report = Json::parse(agent.out, nullptr, false);
  EXPECT_FALSE(report.contains("failure")) << agent.out;
  EXPECT_EQ(report["tools"].size(), 34u) << agent.out;
  EXPECT_EQ(report["calls"][0]["isError"], false) << "the transfer grant made in the panel holds: " << agent.out;
}

TEST(AiAccessPanel, RecordScopeCountsFoldersDatesAndFavourites) {
  testing::TempDir home;
  {
    testing::SeedStore seed(home.path());
    const std::int64_t now = unix_now_ms();
    seed.ocr("o1", now, "today's note");
    seed.ocr("o2", now - 2 * 86'400'000, "older favourite", "", R"({"favoriteAtMs":5})");
    seed.path("f1", now, "/srv/a/x.txt");
    seed.path("f2", now, "/srv/b/y.txt");
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_access_scope_page.mjs");
  expect_page_plan(browser, 21);
}

}  // namespace
}  // namespace tessmark

// The AI access panel of the main window, from headless Chromium through the test bridge
// (frontend/tests/browser/ai_access_page.mjs): outside access, a workspace and an action
// switched on, and the copied client configuration, read from the X clipboard with xclip and
// given as a configuration file to the published MCP client library, which connects.
#include <filesystem>
#include <fstream>

#include "../shell/running_app.h"
#include "content_browser/seed_store.h"
#include "support/clock.h"

namespace tessmark {
namespace {

TEST(AiAccessPanel, SwitchesGrantsAndCopiesAConfigurationThatConnects) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "ai_access_page.mjs");
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"outside access starts switched off", "the copy button waits for access to be on",
                           "the switch turns outside access on and the server runs", "the panel shows the local address",
                           "the transfer switch grants device transfer", "an action checkbox grants its permission",
                           "the configuration was copied"})
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;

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
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the tabs stay put while the port is edited", "Escape cancels the port edit, the panel staying open",
                           "every workspace shows what the filter lets through, granted or not",
                           "the folder picker lists both folders", "unticking a folder saves its exclusion and the count follows",
                           "the date range waits for a record workspace", "the date range draws the records' days as a curve",
                           "a date preset narrows the count and all time restores it",
                           "excluding favourites saves the filter and the count follows", "the privacy choice saves redaction",
                           "the private tag is left to the privacy choice",
                           "unticking the group tag stores excludeGrouped, not an id",
                           "unticking sync alone marks it sync-only", "ticking every system tag lifts their exclusions",
                           "the examples list what the grants allow", "the other list holds what is not granted",
                           "Escape leaves the examples for the data scope, the panel staying open",
                           "the settings-state checkbox switches the assistant's diagnosis",
                           "granting favourites while they are excluded warns under the checkbox",
                           "switching on the assistant without a key opens the model settings",
                           "the assistant stays off without a key"})
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
}

}  // namespace
}  // namespace tessmark

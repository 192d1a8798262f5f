// The published MCP client library against the real server: it connects with the token the
// main window is given, initialises with each protocol version the server accepts, lists
// and gets the prompts, and calls a tool.
#include <gtest/gtest.h>

#include <cstdio>

#include "automation_server/mcp_client.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::TempDir;

Json run_agent(std::uint16_t port, const std::string& token, const std::string& version) {
  const std::string command = "node " + testing::source_dir() + "/tests/automation_server/sdk_client.mjs " +
                              testing::mcp_url(port) + " " + token + " " + version;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return Json::parse(out, nullptr, false);
}

TEST(McpSdkClient, ConnectsWithEachVersionAndUsesPromptsAndTools) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  for (const char* version : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(version);
    const Json report = run_agent(port, token, version);
    ASSERT_TRUE(report.is_object());
    ASSERT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_EQ(report["protocolVersion"], version);
    EXPECT_EQ(report["server"], Json({{"name", "Tessmark"}, {"version", "1.4.0"}}));
    EXPECT_EQ(report["instructionsLength"], 2278);
    EXPECT_EQ(report["prompts"], Json::array({"tessmark"}));
    EXPECT_EQ(report["promptText"], true);
    // Without the tool subsystems the catalogue is empty and a call is refused by name.
    EXPECT_EQ(report["tools"], Json::array());
    EXPECT_EQ(report["callError"]["code"], -32602) << report.dump();
  }
  const Json refused = run_agent(port, std::string(64, '0'), "2025-11-25");
  EXPECT_TRUE(refused.contains("failure")) << refused.dump();
}

}  // namespace
}  // namespace tessmark

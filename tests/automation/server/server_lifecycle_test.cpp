// The server's life through the harness's commands: off by default, switched on and off,
// surviving a restart, a taken port reported and nothing left running, a port move with
// no gap, and a renewed token that locks the old one out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "automation_server/mcp_client.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::err_text;
using testing::http;
using testing::IpcSession;
using testing::mcp_url;
using testing::ok;
using testing::TempDir;

// A ping is enough for these tests: lifecycle_ping looks at the HTTP status alone, so the same
// body and id serve for each probe.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The status tells the cases apart: 200 means the server answers and takes the token, 401 that it
// answers but refuses the token, and 0 is what the tests expect when nothing listens on the port.
int lifecycle_ping(std::uint16_t port, const std::string& token) {
  return http("POST", mcp_url(port), {"Authorization: Bearer " + token, "Content-Type: application/json"}, kPing)
      .status;
}

Json status(IpcSession& ipc) { return ok(ipc.call("get_device_transfer_settings")); }

// The one file that holds the token, wherever the data directory is.
std::filesystem::path settings_file(const std::string& home) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    if (entry.path().filename() == "device-transfer-ai-settings.json") return entry.path();
  // An empty path means no such file exists, which the first test relies on before any setting is
  // changed.
  return {};
}

TEST(AutomationServer, OffByDefaultSwitchedOnSurvivesRestartAndOff) {
  TempDir home;
  // Chosen outside the blocks, like the token, so that the second run can be checked against what
  // the first one set.
  const std::uint16_t port = testing::free_port();
  std::string token;
  {
    // Each block is one run over the same home directory, so what a later run knows it must have
    // read from disk.
    IpcSession ipc(home.path());
    const Json fresh = status(ipc);
    EXPECT_EQ(fresh["aiEnabled"], false);
    EXPECT_EQ(fresh["running"], false);
    EXPECT_EQ(fresh["port"], 19422);
    EXPECT_FALSE(fresh.contains("error"));
    EXPECT_TRUE(settings_file(home.path()).empty()) << "nothing is written before a change";
    token = testing::switch_on(ipc, port);
    EXPECT_EQ(status(ipc)["endpoint"], mcp_url(port));
    EXPECT_EQ(lifecycle_ping(port, token), 200);
    EXPECT_EQ(ipc.finish(), 0);
  }
  const auto file = settings_file(home.path());
  ASSERT_FALSE(file.empty());
  // The word struct is needed here, because stat names both the type and the function called on
  // the next line.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the token is readable by the user alone";
  {
    IpcSession ipc(home.path());
    // Nothing was configured in this run, so the server started from the stored settings alone,
    // with the same port and token.
    EXPECT_EQ(status(ipc)["running"], true);
    EXPECT_EQ(testing::access_token(ipc), token);
    EXPECT_EQ(err_text(ipc.call_as("settings", "get_device_transfer_ai_config")), "TRANSFER_ACCESS_DENIED");
    EXPECT_EQ(lifecycle_ping(port, token), 200);
    EXPECT_EQ(ok(ipc.call("configure_device_transfer_ai", {{"enabled", false}}))["running"], false);
    EXPECT_EQ(lifecycle_ping(port, token), 0) << "nothing listens once switched off";
    EXPECT_EQ(ipc.finish(), 0);
  }
  // A third run shows that switching off was stored too.
  IpcSession ipc(home.path());
  EXPECT_EQ(status(ipc)["running"], false);
  EXPECT_EQ(status(ipc)["aiEnabled"], false);
}

TEST(AutomationServer, TakenPortIsReportedAndNothingRuns) {
  TempDir home;
  const std::uint16_t taken = testing::free_port();
  {
    // Declared before the session and so destroyed after it: the port stays taken for the
    // session's whole life.
    testing::PortSquatter squatter(taken);
    IpcSession ipc(home.path());
    EXPECT_EQ(err_text(ipc.call("configure_device_transfer_ai", {{"enabled", true}, {"port", taken}})),
              "TRANSFER_AI_PORT_UNAVAILABLE");
    EXPECT_EQ(status(ipc)["running"], false);
    EXPECT_EQ(status(ipc)["aiEnabled"], false) << "a failed start saves nothing";
    // The port is checked even when the server is to stay off, so an unusable port is refused
    // instead of being saved.
    EXPECT_EQ(err_text(ipc.call("configure_device_transfer_ai", {{"enabled", false}, {"port", taken}})),
              "TRANSFER_AI_PORT_UNAVAILABLE");
    // 1023 lies just below the accepted range and 65536 just above what 16 bits hold. The loop
    // variable is an int because a uint16_t would turn 65536 into 0.
    for (int port : {0, 1023, 65536})
      EXPECT_EQ(err_text(ipc.call("configure_device_transfer_ai", {{"enabled", true}, {"port", port}})),
                "TRANSFER_AI_PORT_INVALID");
  }
  // Switched on, then the port is taken before the next start: the start fails and says so.
  const std::uint16_t port = testing::free_port();
  {
    IpcSession ipc(home.path());
    testing::switch_on(ipc, port);
    EXPECT_EQ(ipc.finish(), 0);
  }
  {
    // The session above has finished and let go of the port, so the squatter can take it before
    // the next start.
    testing::PortSquatter squatter(port);
    IpcSession ipc(home.path());
    const Json view = status(ipc);
    EXPECT_EQ(view["running"], false);
    // aiEnabled is the stored choice and running the actual state; a failed start changes only the
    // latter.
    EXPECT_EQ(view["aiEnabled"], true);
    EXPECT_EQ(view["error"], "TRANSFER_AI_PORT_UNAVAILABLE");
    const std::uint16_t other = testing::free_port();
    const Json applied = ok(ipc.call("configure_device_transfer_ai", {{"enabled", true}, {"port", other}}));
    EXPECT_EQ(applied["running"], true);
    EXPECT_FALSE(applied.contains("error")) << "a successful apply clears the start error";
  }
}

// While the port moves, some port answers at every moment: the new one is bound before the
// old one is let go.
TEST(AutomationServer, PortMoveLeavesNoGap) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t first = testing::free_port();
  const std::string token = testing::switch_on(ipc, first);
  const std::uint16_t second = testing::free_port();
  // The prober thread and the test share these, hence the atomics.
  std::atomic<bool> moved{false};
  std::atomic<int> gaps{0}, probes{0};
  std::thread prober([&] {
    while (!moved) {
      // The order matters. If the old port fails, the new one must already be bound, so the second
      // ping succeeds. Asking the new port first could miss it before the bind and then miss the
      // old one after its release, counting a gap that never was.
      if (lifecycle_ping(first, token) != 200 && lifecycle_ping(second, token) != 200) ++gaps;
      ++probes;
    }
  });
  const int id = ipc.send("configure_device_transfer_ai", {{"enabled", true}, {"port", second}});
  const Json answer = ipc.reply(id);
  // Set only after the reply, so the probes cover the whole move. The checks wait until after the
  // join, when the counters are final.
  moved = true;
  prober.join();
  EXPECT_EQ(ok(answer)["port"], second);
  // Without a single probe, zero gaps would prove nothing.
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_EQ(lifecycle_ping(second, token), 200);
}

TEST(AutomationServer, PortMoveAndTokenRenewal) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t first = testing::free_port();
  const std::string token = testing::switch_on(ipc, first);
  const std::uint16_t second = testing::free_port();
  const Json moved = ok(ipc.call("configure_device_transfer_ai", {{"enabled", true}, {"port", second}}));
  EXPECT_EQ(moved["port"], second);
  EXPECT_EQ(lifecycle_ping(second, token), 200);
  EXPECT_EQ(lifecycle_ping(first, token), 0) << "the old port is let go";

  const Json renewed = ok(ipc.call("reset_device_transfer_ai_token"));
  EXPECT_FALSE(renewed.contains("token")) << "the status never carries the token";
  const std::string fresh = testing::access_token(ipc);
  EXPECT_NE(fresh, token);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 401 and not 0: the server still listens, and only the token has changed.
  EXPECT_EQ(lifecycle_ping(second, token), 401);
  EXPECT_EQ(lifecycle_ping(second, fresh), 200);
  EXPECT_TRUE(std::any_of(ipc.events().begin(), ipc.events().end(), [](const Json& e) {
    return e["event"] == "device-transfer-settings-changed";
  }));

  ok(ipc.call("configure_device_transfer_ai", {{"enabled", false}}));
  // Pinged with the valid token, so 0 can only come from the closed port.
  EXPECT_EQ(lifecycle_ping(second, fresh), 0);
}

}  // namespace
}  // namespace tessmark

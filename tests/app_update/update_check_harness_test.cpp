// check_app_update through the harness against manifest servers on loopback
// that this test runs: what each answer of the server gives the front end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_update/manifest_server.h"
#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::Answer;
using testing::err_text;
using testing::IpcSession;
using testing::manifest;
using testing::ManifestServer;
using testing::ok;

std::vector<std::string> no_proxy_env(const std::string& base) {
  return {"TESSMARK_UPDATE_BASE_URL=" + base, "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
          "ALL_PROXY=", "all_proxy="};
}

TEST(UpdateCheckHarness, EachServerAnswerGivesItsResult) {
  ManifestServer server;
  testing::TempDir home;
  IpcSession ipc(home.path(), no_proxy_env(server.base()));

  server.answer({200, manifest("6.34.0")});
  const Json newer = ok(ipc.call("check_app_update", {{"language", "en"}}));
  EXPECT_EQ(newer["language"], "en");
  EXPECT_EQ(newer["currentVersion"], "6.33.0");
  EXPECT_EQ(newer["latestVersion"], "6.34.0");
  EXPECT_EQ(newer["updateAvailable"], true);
  EXPECT_EQ(newer["notesComplete"], true);
  EXPECT_EQ(newer["releases"][0]["summary"], "Faster");
  EXPECT_EQ(server.path(), "/updates/en.json");
  EXPECT_EQ(server.header("Accept"), "application/json");
  EXPECT_EQ(server.header("Cache-Control"), "no-cache");
  EXPECT_EQ(server.header("User-Agent"), "Tessmark");

  server.answer({200, manifest("6.33.0", "zh")});
  const Json same = ok(ipc.call("check_app_update", {{"language", "zh"}}));
  EXPECT_EQ(server.path(), "/updates/zh.json");
  EXPECT_EQ(same["updateAvailable"], false);
  EXPECT_EQ(same["latestVersion"], "6.33.0");
  EXPECT_EQ(same["releases"], Json::array());

  std::string exact = manifest("6.34.0");
  exact.resize(1048576, ' ');  // white space after the document is allowed
  std::string over = exact + " ";
  const std::pair<Answer, std::string> refused[] = {
      {{200, manifest("6.34.0-rc.1")}, "invalid_update_manifest"},
      {{200, manifest("6.34.0", "zh")}, "invalid_update_manifest"},
      {{200, manifest("6.34.0", "en", 1)}, "invalid_update_manifest"},
      {{200, manifest("6.34.0", "en", 2, "http://example.org/download")}, "invalid_update_manifest"},
      {{200, R"({"schemaVersion":2,"language":"en","platforms":{)"}, "invalid_update_manifest"},
      {{200, over}, "invalid_update_manifest"},
      {{404, "not here"}, "update_check_unavailable"},
      {{500, manifest("6.34.0")}, "update_check_unavailable"},
      {{302, ""}, "update_check_unavailable"},
  };
  for (const auto& [answer, text] : refused) {
    SCOPED_TRACE(std::to_string(answer.status) + " " + answer.body.substr(0, 120));
    server.answer(answer);
    EXPECT_EQ(err_text(ipc.call("check_app_update", {{"language", "en"}})), text);
  }
  server.answer({200, exact});
  EXPECT_EQ(ok(ipc.call("check_app_update", {{"language", "en"}}))["updateAvailable"], true);

  // The language is checked before any request.
  EXPECT_NE(err_text(ipc.call("check_app_update", {{"language", "fr"}})).find("`fr`, expected `zh` or `en`"),
            std::string::npos);
  EXPECT_NE(err_text(ipc.call("check_app_update")).find("language"), std::string::npos);
  EXPECT_EQ(ipc.finish(), 0);
}

// Plain HTTP is for loopback only; elsewhere the check refuses to send.
TEST(UpdateCheckHarness, PlainHttpOutsideLoopbackIsNotUsed) {
  testing::TempDir home;
  IpcSession ipc(home.path(), no_proxy_env("http://updates.example.org"));
  EXPECT_EQ(err_text(ipc.call("check_app_update", {{"language", "en"}})), "update_check_unavailable");
  EXPECT_EQ(ipc.finish(), 0);
}

// A loopback socket that listens and never reads or sends (the kernel completes the handshake):
// its descriptor and its "http://127.0.0.1:PORT" address, or -1 when it could not be made.
std::pair<int, std::string> silent_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return {-1, ""};
  }
  return {fd, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

// A server that takes the connection and never answers: the check gives up at its time limit.
TEST(UpdateCheckHarness, AServerThatNeverAnswersEndsAsUnavailable) {
  const auto [listener, address] = silent_listener();
  ASSERT_GE(listener, 0);
  testing::TempDir home;
  IpcSession ipc(home.path(), no_proxy_env(address));
  EXPECT_EQ(err_text(ipc.call("check_app_update", {{"language", "en"}})), "update_check_unavailable");
  EXPECT_EQ(ipc.finish(), 0);
  ::close(listener);
}

// A build that names no manifest server sends nothing: a proxy that every
// HTTPS request would go through sees no connection.
TEST(UpdateCheckHarness, WithoutAServerNothingIsSent) {
  const auto [proxy, via] = silent_listener();
  ASSERT_GE(proxy, 0);
  testing::TempDir home;
  IpcSession ipc(home.path(), {"TESSMARK_UPDATE_BASE_URL=", "https_proxy=" + via, "HTTPS_PROXY=" + via,
                               "all_proxy=" + via, "ALL_PROXY=" + via, "no_proxy=", "NO_PROXY="});
  EXPECT_EQ(err_text(ipc.call("check_app_update", {{"language", "en"}})), "update_check_unavailable");
  EXPECT_EQ(err_text(ipc.call("check_app_update", {{"language", "zh"}})), "update_check_unavailable");
  EXPECT_EQ(ipc.finish(), 0);
  ASSERT_EQ(::fcntl(proxy, F_SETFL, O_NONBLOCK), 0);
  const int taken = ::accept(proxy, nullptr, nullptr);
  EXPECT_LT(taken, 0) << "the check connected to the proxy";
  if (taken >= 0) ::close(taken);
  ::close(proxy);
}

}  // namespace
}  // namespace tessmark

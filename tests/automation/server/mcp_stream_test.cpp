// The notification stream on GET /mcp, read with curl: the tool-list notice first, then
// keep-alives on schedule (the interval shortened through the environment), another notice
// when the grants change, the end of the stream when the token is renewed, and the cap of
// 16 streams with a 17th refused at once.
#include <gtest/gtest.h>

#include <chrono>

#include <memory>

#include "automation_server/mcp_client.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::EventStream;
using testing::IpcSession;
using testing::TempDir;

const std::string kNotice = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

TEST(McpStream, NoticeFirstKeepAlivesThenEndsOnTokenRenewal) {
  TempDir home;
  IpcSession ipc(home.path(), {"TESSMARK_TEST_MCP_KEEPALIVE_MS=200"});
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);

  EventStream stream(port, token);
  ASSERT_TRUE(stream.wait_for([](const std::string& t) { return count(t, ":\n\n") >= 2; })) << stream.text();
  const std::string first = stream.text();
  EXPECT_EQ(first.rfind(kNotice, 0), 0u) << "the notice comes before anything else";
  EXPECT_EQ(count(first, kNotice), 1u);

  testing::ok(ipc.call("configure_device_transfer_ai",
                       {{"enabled", true}, {"port", port}, {"permissions", {{"transfer", true}}}}));
  ASSERT_TRUE(stream.wait_for([](const std::string& t) { return count(t, kNotice) == 2; })) << stream.text();
  EXPECT_TRUE(stream.running());

  testing::ok(ipc.call("reset_device_transfer_ai_token"));
  EXPECT_EQ(stream.status(), 200) << "the stream ended without a further message";
  EXPECT_EQ(count(stream.text(), kNotice), 2u);
  EventStream stale(port, token);
  EXPECT_EQ(stale.status(), 401);
  const std::string fresh = testing::access_token(ipc);
  EventStream renewed(port, fresh);
  EXPECT_TRUE(renewed.wait_for([](const std::string& t) { return t.rfind(kNotice, 0) == 0; }));
}

TEST(McpStream, SixteenStreamsAtMostAndAcceptIsChecked) {
  TempDir home;
  // A client that went away is noticed at the next keep-alive; keep them frequent.
  IpcSession ipc(home.path(), {"TESSMARK_TEST_MCP_KEEPALIVE_MS=200"});
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  EXPECT_EQ(EventStream(port, token, "application/json").status(), 406);
  EXPECT_EQ(EventStream(port, token, "*/*").status(), 406);

  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<EventStream>(port, token, "application/json, Text/Event-Stream;q=0.9"));
    ASSERT_TRUE(open.back()->wait_for([](const std::string& t) { return t.rfind(kNotice, 0) == 0; })) << i;
  }
  EXPECT_EQ(EventStream(port, token).status(), 429);
  // A POST has its own permits and still runs.
  const auto ping = testing::http("POST", testing::mcp_url(port),
                                  {"Authorization: Bearer " + token, "Content-Type: application/json"},
                                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(ping.status, 200);

  open.pop_back();  // the client goes away; its place comes free
  bool reopened = false;
  for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
    auto again = std::make_unique<EventStream>(port, token);
    reopened = again->wait_for([&](const std::string& t) { return t.rfind(kNotice, 0) == 0 || !again->running(); }) &&
               again->running();
    if (!reopened) ::usleep(100'000);
  }
  EXPECT_TRUE(reopened);

  // Switching AI access off ends every stream.
  testing::ok(ipc.call("configure_device_transfer_ai", {{"enabled", false}}));
  for (auto& s : open) EXPECT_EQ(s->status(), 200);
}

TEST(McpStream, ADroppedClientsPlaceComesBackBeforeTheNextKeepAlive) {
  TempDir home;
  IpcSession ipc(home.path());  // the standard 15-second keep-alive
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<EventStream>(port, token));
    ASSERT_TRUE(open.back()->wait_for([](const std::string& t) { return t.rfind(kNotice, 0) == 0; })) << i;
  }
  EXPECT_EQ(EventStream(port, token).status(), 429);
  const auto dropped = std::chrono::steady_clock::now();
  open.erase(open.begin(), open.begin() + 4);  // four clients go away
  int reopened = 0;
  for (int attempt = 0; attempt < 100 && reopened < 4; ++attempt) {
    auto again = std::make_unique<EventStream>(port, token);
    if (again->wait_for([&](const std::string& t) { return t.rfind(kNotice, 0) == 0 || !again->running(); }) &&
        again->running()) {
      open.push_back(std::move(again));
      ++reopened;
    } else {
      ::usleep(100'000);
    }
  }
  EXPECT_EQ(reopened, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(10)) << "well before the 15 s keep-alive";
  EXPECT_EQ(EventStream(port, token).status(), 429) << "the places taken again are counted";
}

}  // namespace
}  // namespace tessmark

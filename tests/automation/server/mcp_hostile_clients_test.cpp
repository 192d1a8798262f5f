// The local server against what a careless or hostile agent does: quitting while a tool call
// runs, special files handed to the file tools, requests sent slowly, bodies nested deep or
// announced huge, and repeated credentials. Every exchange goes to 127.0.0.1 only.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "automation_server/mcp_client.h"
#include "image_codec/image_codec.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::http;
using testing::IpcSession;
using testing::mcp_url;
using testing::TempDir;

const Json kImageGrants = {{"images", true}, {"paste", true}, {"actions", {{"createRecords", true}}}};

std::vector<std::string> good_headers(std::uint16_t port, const std::string& token) {
  return {"Host: 127.0.0.1:" + std::to_string(port), "Authorization: Bearer " + token,
          "Content-Type: application/json", "Expect:"};
}

std::string tool_call(const std::string& name, const std::string& request_id, const std::string& path) {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", {{"requestId", request_id}, {"path", path}}}}}}
      .dump();
}

int ping(std::uint16_t port, const std::string& token, int max_seconds = 60) {
  return http("POST", mcp_url(port), good_headers(port, token), R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
              max_seconds)
      .status;
}

std::string sqlite(const std::string& home, const std::string& sql) {
  return testing::run_command("sqlite3 " + home + "/.pix_hub/pix_hub.sqlite3 \"" + sql + "\"");
}

// A PNG of noise large enough that reading and decoding it takes a while.
void write_noise_png(const std::string& path, std::uint32_t side) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 4);
  std::mt19937 random(7);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  std::ofstream(path, std::ios::binary) << image_codec::encode_png_rgba(pixels.data(), side, side).value();
}

// A connection to the loopback `port`; -1 when it is refused.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends `request` as it stands on a fresh connection and reads until the status line is in
// (or `wait` passes); the status, 0 when none came.
int raw_status(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (reply.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

// The harness's peak resident memory in MB.
long peak_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

TEST(McpHostileClients, QuittingDuringAToolCallEndsCleanly) {
  TempDir home;
  const std::string png = home.path() + "/large.png";
  write_noise_png(png, 3000);
  const std::uint16_t port = testing::free_port();
  {
    IpcSession ipc(home.path());
    testing::set_ai_access(ipc, port, kImageGrants, Json::array({home.path()}));
    EXPECT_EQ(ipc.finish(), 0);
  }
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    IpcSession ipc(home.path());
    const std::string token = testing::access_token(ipc);
    const std::string request_id = "quit-" + std::to_string(run);
    std::thread agent([&] { (void)http("POST", mcp_url(port), good_headers(port, token), tool_call("add_image", request_id, png)); });
    // The quit comes while the call runs: its operation row is written before the body starts.
    bool running = false;
    for (int i = 0; i < 2000 && !running; ++i)
      running = sqlite(home.path(), "SELECT count(*) FROM ai_operations WHERE task_id='" + request_id + "'") != "0\n";
    ASSERT_TRUE(running);
    const int code = ipc.finish();
    agent.join();
    EXPECT_EQ(code, 0) << "the harness ended by a signal";
  }
}

TEST(McpHostileClients, SpecialFilesAreRefusedAtOnceWhileTheServerAnswers) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  testing::set_ai_access(ipc, port, kImageGrants, Json::array({home.path()}));
  const std::string token = testing::access_token(ipc);
  const std::string fifo = home.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir((home.path() + "/folder.png").c_str(), 0700);
  int call = 0;
  for (const char* tool : {"add_image", "add_paste_image"}) {
    for (const std::string& path : {fifo, home.path() + "/folder.png"}) {
      const std::string request_id = "special-" + std::to_string(++call);
      SCOPED_TRACE(std::string(tool) + " " + path);
      testing::HttpAnswer answer;
      std::thread agent([&] { answer = http("POST", mcp_url(port), good_headers(port, token), tool_call(tool, request_id, path), 20); });
      EXPECT_EQ(ping(port, token, 10), 200) << "the server answers while the tool call is under way";
      agent.join();
      ASSERT_EQ(answer.status, 200);
      const Json reply = Json::parse(answer.body);
      EXPECT_EQ(reply["result"]["isError"], true) << answer.body;
      EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("Choose an image file"), std::string::npos)
          << answer.body;
    }
  }
  // Nothing was left waiting on the FIFO: a writer opening it now finds no reader.
  EXPECT_LT(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK), 0);
  EXPECT_EQ(sqlite(home.path(), "SELECT count(*) FROM ocr_records") + sqlite(home.path(), "SELECT count(*) FROM paste_items"),
            "0\n0\n");
}

TEST(McpHostileClients, DeepBodiesAreRefusedBeforeTheyAreBuilt) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  const std::string open_only(5'242'880, '[');
  const std::string balanced = std::string(2'621'440, '[') + std::string(2'621'440, ']');
  for (const std::string* body : {&open_only, &balanced}) {
    std::vector<int> statuses(8);
    std::vector<std::thread> agents;
    for (int i = 0; i < 8; ++i)
      agents.emplace_back([&, i] { statuses[i] = http("POST", mcp_url(port), good_headers(port, token), *body).status; });
    for (auto& agent : agents) agent.join();
    for (int status : statuses) EXPECT_TRUE(status == 400 || status == 429) << status;
  }
  const long peak = peak_mb(ipc.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300) << "peak resident memory of the harness in MB";
  std::printf("harness peak after 16 deep bodies: %ld MB\n", peak);
  EXPECT_EQ(ping(port, token), 200);
}

TEST(McpHostileClients, SlowHeaderClientsDoNotShutOutAWellBehavedOne) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  // Forty connections that began a request head and send the rest a byte at a time.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string start = "POST /mcp HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int fd : slow) (void)::send(fd, "s", 1, MSG_NOSIGNAL);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(port, token, 5), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1)) << "the good client waited";
  }
  for (int fd : slow) ::close(fd);
}

// A connection that sends `pieces[i]` at `at[i]` after it connected, noting when the
// server answered or closed it.
struct SlowClient {
  const char* kind;
  std::vector<std::chrono::milliseconds> at;
  std::vector<std::string> pieces;
  int fd = -1;
  std::chrono::steady_clock::time_point connected{};
  std::size_t sent = 0;
  std::string reply{};
  std::optional<std::chrono::milliseconds> closed_after{};
};

// One byte every `every` from 1 × `every` to `until` after the start.
void drip(SlowClient& c, std::chrono::milliseconds every, std::chrono::milliseconds until, char byte = 'a') {
  for (auto t = every; t <= until; t += every) {
    c.at.push_back(t);
    c.pieces.emplace_back(1, byte);
  }
}

// Forty clients sending their head a byte a second and 28 a byte every 4 s (never ending it)
// are closed ten seconds after they connected (408 or a plain close), not after their last
// byte; two sending their body a byte a second after a whole head are answered 408 five
// seconds into the body; two whose head itself took eight seconds are answered 408 at the
// ten seconds of the whole request. A well-behaved client is answered throughout within 3 s:
// a server held up by a slow client would keep it waiting until that client's 5 or 10 s deadline,
// while a loaded 2-core machine can take just over a second for a ping.
TEST(McpHostileClients, SlowRequestsEndAtOneDeadlineWhileAWellBehavedClientIsServed) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  using std::chrono::milliseconds;
  const std::string begun = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  std::vector<SlowClient> clients;
  for (int i = 0; i < 68; ++i) {
    SlowClient c{i < 40 ? "head, a byte a second" : "head, a byte every 4 s", {milliseconds(0)}, {begun}};
    drip(c, milliseconds(i < 40 ? 1000 : 4000), milliseconds(16000));
    clients.push_back(std::move(c));
  }
  for (int i = 0; i < 2; ++i) {
    SlowClient c{"body, a byte a second", {milliseconds(0)}, {head}};
    drip(c, milliseconds(1000), milliseconds(16000), ' ');
    clients.push_back(std::move(c));
  }
  for (int i = 0; i < 2; ++i) {
    SlowClient c{"head over eight seconds, then the body a byte a second", {}, {}};
    const std::size_t part = head.size() / 8 + 1;
    for (std::size_t k = 0; k * part < head.size(); ++k) {
      c.at.push_back(milliseconds(1000 * k));
      c.pieces.push_back(head.substr(k * part, part));
    }
    for (auto t = milliseconds(8500); t <= milliseconds(16000); t += milliseconds(1000)) {
      c.at.push_back(t);
      c.pieces.emplace_back(" ");
    }
    clients.push_back(std::move(c));
  }
  for (SlowClient& c : clients) {
    c.fd = connect_loopback(port);
    ASSERT_GE(c.fd, 0);
    c.connected = std::chrono::steady_clock::now();
  }

  std::atomic<bool> driving{true};
  std::thread driver([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(18);
    while (std::chrono::steady_clock::now() < until) {
      const auto now = std::chrono::steady_clock::now();
      std::vector<pollfd> polled;
      std::vector<SlowClient*> open;
      for (SlowClient& c : clients) {
        if (c.closed_after) continue;
        while (c.sent < c.at.size() && now - c.connected >= c.at[c.sent]) {
          (void)::send(c.fd, c.pieces[c.sent].data(), c.pieces[c.sent].size(), MSG_NOSIGNAL);
          ++c.sent;
        }
        polled.push_back({c.fd, POLLIN, 0});
        open.push_back(&c);
      }
      if (open.empty()) break;
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (!polled[i].revents) continue;
        char buffer[512];
        const ssize_t n = ::recv(open[i]->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          open[i]->reply.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        open[i]->closed_after =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - open[i]->connected);
      }
    }
    driving = false;
  });
  int pings = 0;
  std::chrono::steady_clock::duration slowest{};
  while (driving) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(port, token, 5), 200);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the good client waited";
    slowest = std::max(slowest, took);
    ++pings;
    std::this_thread::sleep_for(milliseconds(200));
  }
  driver.join();
  EXPECT_GT(pings, 10);
  std::printf("%d pings, the slowest answered in %lld ms\n", pings,
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(slowest).count()));
  std::map<std::string, std::pair<long, long>> spans;  // kind: earliest and latest close, in ms
  for (SlowClient& c : clients) {
    SCOPED_TRACE(c.kind);
    ::close(c.fd);
    ASSERT_TRUE(c.closed_after) << "still open after 18 s";
    const bool body_first = std::string_view(c.kind).starts_with("body");
    EXPECT_GE(c.closed_after->count(), body_first ? 4900 : 9900);
    EXPECT_LE(c.closed_after->count(), body_first ? 7500 : 12500);
    const bool body = body_first || std::string_view(c.kind).starts_with("head over");
    if (body) EXPECT_EQ(c.reply.substr(0, 12), "HTTP/1.1 408") << c.reply;
    else EXPECT_TRUE(c.reply.empty() || c.reply.starts_with("HTTP/1.1 408")) << c.reply;
    auto [it, fresh] = spans.try_emplace(c.kind, c.closed_after->count(), c.closed_after->count());
    it->second = {std::min(it->second.first, c.closed_after->count()), std::max(it->second.second, c.closed_after->count())};
  }
  for (const auto& [kind, span] : spans) std::printf("%s: closed %ld-%ld ms after connecting\n", kind.c_str(), span.first, span.second);
  EXPECT_EQ(ping(port, token), 200);
}

// Connections are counted per address: past 128 from one address, each new one closes the
// oldest that is still sending its head (answered 408 at once, long before its deadline), so a
// well-behaved client from the same address still gets in.
TEST(McpHostileClients, PastTheLimitOfAnAddressTheOldestWaitingHeadsMakeRoom) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  const std::string begun = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: a";
  std::vector<int> held;
  for (int i = 0; i < 140; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(begun.size()));
    held.push_back(fd);
    // In order, so that "oldest" is the order they were opened in.
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ping(port, token, 5), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1)) << "the good client waited";
  // The 12 over the limit and the one the ping took: the 13 oldest are answered and closed.
  auto closed = [&](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::string("open");
    char buffer[128];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n <= 0 ? std::string("closed") : std::string(buffer, static_cast<std::size_t>(n)).substr(0, 12);
  };
  for (int i = 0; i < 13; ++i) EXPECT_EQ(closed(held[i]), "HTTP/1.1 408") << i;
  for (int i = 13; i < 140; i += 14) {
    pollfd p{held[i], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i << " was closed though it was not among the oldest";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "closed at the deadline, not to make room";
  for (int fd : held) ::close(fd);
}

TEST(McpHostileClients, AnnouncedHugeBodiesAndRepeatedCredentialsAreRefused) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string ping_body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string length = "Content-Length: " + std::to_string(ping_body.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"well-formed", host + auth + json + length, ping_body, 200},
      {"length past any limit", host + auth + json + "Content-Length: 99999999999\r\n", "{", 413},
      {"length one past the limit", host + auth + json + "Content-Length: 5242881\r\n", "{", 413},
      {"two hosts", host + "Host: 127.0.0.1:1\r\n" + auth + json + length, ping_body, 403},
      {"the same host twice", host + host + auth + json + length, ping_body, 403},
      {"two tokens", host + auth + "Authorization: Bearer x\r\n" + json + length, ping_body, 401},
      {"the same token twice", host + auth + auth + json + length, ping_body, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_status(port, "POST /mcp HTTP/1.1\r\n" + c.head + "\r\n" + c.body, std::chrono::seconds(10)), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "answered without waiting for the body";
  }
}

}  // namespace
}  // namespace tessmark

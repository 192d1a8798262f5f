// Admission of /mcp through a real HTTP client: which request is refused with which
// status, in the order the checks run, and what a well-formed message gets back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "automation_server/mcp_client.h"
#include "testing/ipc_replies.h"

namespace tessmark {
namespace {

using testing::http;
using testing::IpcSession;
using testing::mcp_url;
using testing::TempDir;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  const char* what;
  std::string method;
  std::map<std::string, std::optional<std::string>> headers;  // over the good ones; nullopt drops
  std::string body;
  int status;
  std::string path = "/mcp";
};

TEST(McpAdmission, EachRefusalHasItsStatusInCheckOrder) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  ASSERT_EQ(token.size(), 64u);
  const std::string bearer = "Bearer " + token;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string exactly_limit = kNotification + std::string(5'242'880 - kNotification.size(), ' ');

  const Case cases[] = {
      {"well-formed initialize", "POST", {}, kInitialize, 200},
      {"no token", "POST", {{"Authorization", std::nullopt}}, kInitialize, 401},
      {"wrong token", "POST", {{"Authorization", "Bearer " + std::string(64, '0')}}, kInitialize, 401},
      {"scheme in lower case", "POST", {{"Authorization", "bearer " + token}}, kInitialize, 401},
      {"two spaces", "POST", {{"Authorization", "Bearer  " + token}}, kInitialize, 401},
      {"host by name", "POST", {{"Host", "localhost:" + std::to_string(port)}}, kInitialize, 403},
      {"host without port", "POST", {{"Host", "127.0.0.1"}}, kInitialize, 403},
      {"port with leading zero", "POST", {{"Host", "127.0.0.1:0" + std::to_string(port)}}, kInitialize, 403},
      {"no host and no token", "POST", {{"Host", std::nullopt}, {"Authorization", std::nullopt}}, kInitialize, 403},
      {"any origin", "POST", {{"Origin", "http://" + host}}, kInitialize, 403},
      {"origin before token", "POST", {{"Origin", "null"}, {"Authorization", std::nullopt}}, kInitialize, 403},
      {"old protocol version", "POST", {{"Mcp-Protocol-Version", "2024-11-05"}}, kInitialize, 400},
      {"known protocol version", "POST", {{"Mcp-Protocol-Version", "2025-11-25"}}, kInitialize, 200},
      {"no content type", "POST", {{"Content-Type", std::nullopt}}, kInitialize, 415},
      {"text/json", "POST", {{"Content-Type", "text/json"}}, kInitialize, 415},
      {"media type in capitals", "POST", {{"Content-Type", "APPLICATION/JSON"}}, kInitialize, 415},
      {"charset parameter", "POST", {{"Content-Type", "application/json; charset=utf-8"}}, kInitialize, 200},
      {"put", "PUT", {}, kInitialize, 405},
      {"put with wrong token", "PUT", {{"Authorization", "Bearer x"}}, kInitialize, 401},
      {"get without event stream", "GET", {{"Accept", "application/json"}}, "", 406},
      {"notification", "POST", {}, kNotification, 202},
      {"body of exactly the limit", "POST", {}, exactly_limit, 202},
      {"body one byte over", "POST", {}, exactly_limit + " ", 413},
      {"trailing characters", "POST", {}, kInitialize + "x", 400},
      {"empty body", "POST", {}, "", 400},
      {"127 nested arrays", "POST", {}, nested(127), 200},
      {"128 nested arrays", "POST", {}, nested(128), 400},
      {"trailing slash", "POST", {}, kInitialize, 404, "/mcp/"},
      {"path in capitals", "POST", {}, kInitialize, 404, "/MCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::optional<std::string>> headers = {
        {"Host", host},
        {"Authorization", bearer},
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"Expect", std::nullopt}};
    for (const auto& [name, value] : c.headers) headers[name] = value;
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers)
      lines.push_back(!value ? name + ":" : value->empty() ? name + ";" : name + ": " + *value);
    const auto answer = http(c.method, "http://127.0.0.1:" + std::to_string(port) + c.path, lines, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400 && c.method == "POST" && !c.headers.contains("Mcp-Protocol-Version")) {
      EXPECT_EQ(answer.body, kParseError);
    }
    if (c.status == 405) {
      EXPECT_NE(answer.headers.find("Allow: GET, POST"), std::string::npos) << answer.headers;
    }
    if (c.status == 202 || c.status >= 401) {
      EXPECT_EQ(answer.body, "");
    }
  }
}

// Opens a connection and sends a POST's headers promising a body that never comes, so the
// server holds a request permit while it waits for the body.
int hold_request(std::uint16_t port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  EXPECT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  return fd;
}

// A client that keeps its connection busy keeps it: forty requests, one connection.
TEST(McpAdmission, AConnectionKeptBusyServesEveryRequest) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  std::ofstream(home / "body") << kInitialize;
  std::string command = "curl -s -w '%{http_code}:%{num_connects} ' -H 'Authorization: Bearer " + token +
                        "' -H 'Content-Type: application/json' --data-binary @" + (home / "body");
  for (int i = 0; i < 40; ++i) command += " -o /dev/null " + mcp_url(port);
  std::istringstream answers(testing::run_command(command));
  int served = 0, connects = 0;
  for (std::string one; answers >> one;) {
    EXPECT_EQ(one.substr(0, 4), "200:") << one;
    ++served;
    connects += std::atoi(one.substr(4).c_str());
  }
  EXPECT_EQ(served, 40);
  EXPECT_EQ(connects, 1);
}

// Eight requests in flight at most: a ninth is refused at once, not queued; GET streams
// have places of their own.
TEST(McpAdmission, NinthRequestInFlightIsRefused) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(hold_request(port, token));
  // The held requests reach the server in their own time; wait until all eight hold a place.
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 429; ++attempt) {
    status = http("POST", mcp_url(port), headers, kInitialize).status;
    if (status != 429) ::usleep(25'000);
  }
  EXPECT_EQ(status, 429);
  testing::EventStream stream(port, token);
  EXPECT_TRUE(stream.wait_for([](const std::string& t) { return !t.empty(); })) << "a stream still opens";
  for (int fd : held) ::close(fd);
  // Their places come back once the server sees the connections end.
  for (int attempt = 0; attempt < 400 && status != 200; ++attempt) {
    status = http("POST", mcp_url(port), headers, kInitialize).status;
    if (status != 200) ::usleep(25'000);
  }
  EXPECT_EQ(status, 200);
}

// What reaches the dispatcher: replies carry no-store, a batch and other non-objects are
// refused as invalid requests, and the versions a client asks for are honoured.
TEST(McpAdmission, MessagesGetJsonRpcAnswers) {
  TempDir home;
  IpcSession ipc(home.path());
  const std::uint16_t port = testing::free_port();
  const std::string token = testing::switch_on(ipc, port);
  auto post = [&](const std::string& body) {
    return http("POST", mcp_url(port), {"Authorization: Bearer " + token, "Content-Type: application/json"}, body);
  };

  for (const char* version : {"2025-03-26", "2025-06-18", "2025-11-25", "2024-11-05"}) {
    SCOPED_TRACE(version);
    const auto answer = post(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" +
                             std::string(version) + R"("}})");
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.headers.find("Cache-Control: no-store"), std::string::npos);
    const Json reply = Json::parse(answer.body);
    EXPECT_EQ(reply["id"], "a");
    EXPECT_EQ(reply["result"]["protocolVersion"], std::string(version) == "2024-11-05" ? "2025-11-25" : version);
    EXPECT_EQ(reply["result"]["serverInfo"], Json({{"name", "Tessmark"}, {"version", "1.4.0"}}));
  }

  struct ErrorCase {
    std::string body;
    Json id;
    int code;
  };
  const ErrorCase errors[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {R"("ping")", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", true, -32600},
      {R"({"jsonrpc":2,"id":3,"method":"ping"})", 3, -32600},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":null})", 4, -32602},
      {R"({"jsonrpc":"2.0","id":5,"method":"Ping"})", 5, -32601},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"other"}})", 6, -32602},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no_such_tool"}})", 7, -32602},
  };
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.body);
    const auto answer = post(c.body);
    ASSERT_EQ(answer.status, 200);
    const Json reply = Json::parse(answer.body);
    EXPECT_EQ(reply["id"], c.id);
    EXPECT_EQ(reply["error"]["code"], c.code);
  }

  const Json prompt = Json::parse(post(R"({"jsonrpc":"2.0","id":8,"method":"prompts/get","params":{"name":"device_transfer"}})").body);
  const Json init = Json::parse(post(kInitialize).body);
  EXPECT_EQ(prompt["result"]["messages"][0]["content"]["text"], init["result"]["instructions"]);
  EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 5318u);
}

}  // namespace
}  // namespace tessmark

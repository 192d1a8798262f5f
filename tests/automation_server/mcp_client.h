// What the automation server tests share: a harness with AI access switched on, a free
// loopback port, and one HTTP exchange through curl (the real client, real sockets).
#pragma once
#include <cstdint>
#include <string>
#include <functional>
#include <vector>

#include "testing/ipc_session.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::testing {

// A port nothing listens on at the moment of asking.
std::uint16_t free_port();

// Holds a listening socket on 127.0.0.1:`port` for as long as it lives.
class PortSquatter {
 public:
  explicit PortSquatter(std::uint16_t port);
  ~PortSquatter();

 private:
  int fd_ = -1;
};

struct HttpAnswer {
  int status = 0;  // 0: no connection
  std::string body;
  std::string headers;
};

// One request with exactly the given extra headers ("Name: value", or "Name:" to drop one
// curl adds); `body` goes as given. Gives up after `max_seconds`.
HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body = "", int max_seconds = 60);

// A GET of the notification stream held open by curl in the background; what arrived so
// far is read from its output file.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& token, const std::string& accept = "text/event-stream");
  ~EventStream();
  std::string text() const;
  bool running();  // false once curl ended (the server closed the stream)
  int status();    // the HTTP status, once curl ended
  // Waits (up to a minute) until `done` holds for the text.
  bool wait_for(const std::function<bool(const std::string&)>& done);

 private:
  TempDir dir_;
  int pid_ = -1;
  int exit_status_ = -1;
};

// A harness over `home` whose AI access is on at `port`; gives the token.
std::string switch_on(IpcSession& ipc, std::uint16_t port);

std::string mcp_url(std::uint16_t port);

// A shell command's standard output; a failing command fails the test.
std::string run_command(const std::string& command);
// Switches AI access on at `port` with `permissions` (grant keys as the window sends them)
// and the allowed folders.
void set_ai_access(IpcSession& ipc, std::uint16_t port, const Json& permissions, const Json& folders = Json::array());
// Runs the published MCP client (sdk_client.mjs) at `port` with protocol `version`; `calls`
// are the tools/call requests it makes after listing. Its report, as JSON.
Json run_sdk_agent(std::uint16_t port, const std::string& token, const std::string& version, const Json& calls);

// The token out of the client configuration the main window copies.
std::string access_token(IpcSession& ipc);

}  // namespace tessmark::testing

// Private to the automation server: the listener, admission and the JSON-RPC dispatcher.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include "automation_server/automation_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}

namespace tessmark::automation_server {

// A whole copy of the configuration in force, or nothing when it cannot be read.
using SnapshotSource = std::function<std::optional<AutomationConfig>()>;

// A counting limit taken without waiting.
class Permits {
 public:
  explicit Permits(int places) : free_(places) {}
  bool try_take();
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

class McpServer {
 public:
  // Binds 127.0.0.1:`port` at once (so a client may connect as soon as this returns) and
  // serves on its own threads. Errors: "TRANSFER_AI_PORT_UNAVAILABLE", "TRANSFER_AI_START_FAILED".
  static std::expected<std::unique_ptr<McpServer>, std::string> start(app::AppContext& app, std::uint16_t port,
                                                                       SnapshotSource snapshots);
  ~McpServer();  // stops accepting, lets requests finish, joins the serving thread
  // False once serving ended without being asked to stop: the handle must not read as running.
  bool is_serving() const { return !gave_up_->load(); }
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

 private:
  McpServer() = default;
  // Admission, body and dispatch of one request; `reader` is null for methods without a body.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::unique_ptr<httplib::Server> http_;
  std::thread serving_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> gave_up_ = std::make_shared<std::atomic<bool>>(false);
  SnapshotSource snapshots_;
  app::AppContext* app_ = nullptr;
  Permits request_permits_{8};
  Permits stream_permits_{16};
};

// Proves that `port` can be bound on 127.0.0.1 (the socket is closed again).
std::expected<void, std::string> probe_port(std::uint16_t port);

// One JSON-RPC message in, its reply out (nothing for a notification). `permissions` gate
// tools/call; the assistant's calls pass `from_assistant`.
std::optional<Json> dispatch_mcp_message(app::AppContext& app, const Json& message,
                                         const lan_sync::automation::Permissions& permissions,
                                         bool from_assistant = false);

// Configuration files and the access token.
std::expected<AutomationConfig, std::string> load_automation_config(const std::string& data_dir);
std::expected<void, std::string> save_automation_config_checked(const AutomationConfig& config,
                                                                const std::string& data_dir);
std::expected<std::string, std::string> random_hex_token();

}  // namespace tessmark::automation_server

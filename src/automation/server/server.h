// Private to the automation server: the listener, admission and the JSON-RPC dispatcher.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "automation/server/server_state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}

namespace tessmark::automation::server {

// Our accept loop in front of the HTTP library: it reads every request head (and bounds its
// body) against one deadline, then hands the complete request to a worker.
struct Listener;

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

// The running server's published token and port; every accepted change moves `changes`
// and wakes the notification streams. Closed when the server stops.
struct SnapshotChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::string token;
  std::uint16_t port = 0;
  std::uint64_t changes = 0;
  bool closed = false;
  void publish(const std::string& next_token, std::uint16_t next_port);
  void close();
};

// The requests under way, so a quit can wait for them.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

// Seconds between keep-alive comments; tests shorten it.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{15'000};

class McpServer {
 public:
  // Binds 127.0.0.1:`port` at once (so a client may connect as soon as this returns) and
  // serves on its own threads. Errors: "TRANSFER_AI_PORT_UNAVAILABLE", "TRANSFER_AI_START_FAILED".
  // `token` is the one its notification streams are admitted with until a publication.
  static std::expected<std::unique_ptr<McpServer>, std::string> start(app::AppContext& app, std::uint16_t port,
                                                                       const std::string& token,
                                                                       SnapshotSource snapshots);
  ~McpServer();  // stops accepting, lets requests finish, joins the serving thread
  // The quit: stops accepting and waits up to `bound` for the requests under way; then the
  // tool calls still running are cancelled (the destructor still waits for them to end).
  void shut_down(std::chrono::milliseconds bound);
  // False once serving ended without being asked to stop: the handle must not read as running.
  bool is_serving() const { return !gave_up_->load(); }
  // Tells connected clients of a change; a new token or port ends their streams.
  void publish(const std::string& token, std::uint16_t port) { channel_->publish(token, port); }
  void set_keep_alive_interval(std::chrono::milliseconds interval) { keep_alive_ = interval; }
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

 private:
  McpServer();
  // Admission, body and dispatch of one request; `reader` is null for methods without a body.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // The GET side: the notification stream, holding its permit until it ends.
  void open_event_stream(const httplib::Request& req, httplib::Response& res, const AutomationConfig& admitted);
  // Stops accepting and ends the streams; the serving thread then lets the requests finish.
  void stop_serving();
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> gave_up_ = std::make_shared<std::atomic<bool>>(false);
  SnapshotSource snapshots_;
  app::AppContext* app_ = nullptr;
  InFlight in_flight_;
  Permits request_permits_{8};
  Permits stream_permits_{16};
  std::shared_ptr<SnapshotChannel> channel_ = std::make_shared<SnapshotChannel>();
  std::chrono::milliseconds keep_alive_ = kKeepAliveInterval;
};

// True when an Accept value names text/event-stream (any case; parameters ignored).
bool accepts_event_stream(const std::vector<std::string>& accept_values);

// Proves that `port` can be bound on 127.0.0.1 (the socket is closed again).
std::expected<void, std::string> probe_port(std::uint16_t port);

// Configuration files and the access token.
std::expected<AutomationConfig, std::string> load_automation_config(const std::string& data_dir);
std::expected<void, std::string> save_automation_config_checked(const AutomationConfig& config,
                                                                const std::string& data_dir);
std::expected<std::string, std::string> random_hex_token();

}  // namespace tessmark::automation::server

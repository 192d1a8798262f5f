// The listener on 127.0.0.1 and the admission road of /mcp: every refusal is decided from
// the headers, in a fixed order, before any body byte is read.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <vector>

#include "automation_server/server.h"
#include "platform/sockets.h"

namespace tessmark::automation_server {

namespace {

constexpr std::size_t kBodyLimit = 5'242'880;
constexpr auto kBodyDeadline = std::chrono::seconds(5);
// Each open notification stream holds a worker for its whole life; the rest serve requests.
constexpr std::size_t kWorkerThreads = 16 + 8 + 4;
// A connection holds its worker while its client writes the request, however slowly, so the
// pool grows past the usual size when every worker is taken, up to this many.
constexpr std::size_t kMostWorkerThreads = 256;

// The workers of the listener: kWorkerThreads at first, one more whenever a connection would
// otherwise wait for a free one, so clients that send their headers a byte at a time cannot
// shut a well-behaved client out.
class GrowingPool final : public httplib::TaskQueue {
 public:
  GrowingPool(std::size_t first, std::size_t most) : most_(most) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < first; ++i) spawn_locked();
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && workers_.size() < most_) spawn_locked();
    }
    wake_.notify_one();
  }

  // Called once the listener stopped accepting: the jobs queued still run, then every worker ends.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
  }

 private:
  void spawn_locked() { workers_.emplace_back([this] { work(); }); }
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;  // only grows; joined at shutdown
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The value of `name` when it is text (visible ASCII or tab) and given once; nullopt
// otherwise. A second Host or Authorization could mean one thing here and another to a
// proxy in front, so a repeated name reads as no value at all.
std::optional<std::string> text_header(const httplib::Request& req, const char* name) {
  if (req.get_header_value_count(name) != 1) return std::nullopt;
  std::string value = req.get_header_value(name);
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

// Equal in length and content, in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// True when arrays and objects nest 128 deep or more; strings are skipped.
bool too_deep(std::string_view json) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= 128) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Counts a request as under way for as long as it lives.
struct InFlightHold {
  InFlight& in_flight;
  explicit InFlightHold(InFlight& counted) : in_flight(counted) {
    std::lock_guard lock(in_flight.mutex);
    ++in_flight.count;
  }
  ~InFlightHold() {
    std::lock_guard lock(in_flight.mutex);
    if (--in_flight.count == 0) in_flight.idle.notify_all();
  }
};

// The declared body length when it is larger than `limit` (a value that is no number
// counts as larger): such a body is refused before a byte of it is read.
bool declares_too_long(const httplib::Request& req, std::size_t limit) {
  if (!req.has_header("Content-Length")) return false;
  const std::string value = req.get_header_value("Content-Length");
  if (value.empty() || value.size() > 18) return !value.empty();
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return true;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length > limit;
}

struct PermitHold {
  Permits* permits = nullptr;
  ~PermitHold() {
    if (permits) permits->give_back();
  }
};

}  // namespace

bool Permits::try_take() {
  int free = free_.load();
  while (free > 0)
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  return false;
}

bool is_supported_mcp_protocol_version(std::string_view text) {
  return text == "2025-03-26" || text == "2025-06-18" || text == "2025-11-25";
}

bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  return std::string_view(*value).substr(0, value->find(';')) == "application/json";
}

std::expected<void, std::string> probe_port(std::uint16_t port) {
  httplib::Server probe;
  probe.set_socket_options([](socket_t fd) { platform::allow_address_reuse(fd); });
  if (!probe.bind_to_port("127.0.0.1", port)) return std::unexpected("TRANSFER_AI_PORT_UNAVAILABLE");
  return {};
}

std::expected<std::unique_ptr<McpServer>, std::string> McpServer::start(app::AppContext& app, std::uint16_t port,
                                                                        const std::string& token,
                                                                        SnapshotSource snapshots) {
  std::unique_ptr<McpServer> server(new McpServer());
  server->app_ = &app;
  server->snapshots_ = std::move(snapshots);
  server->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *server->http_;
  // Only reuse of a lingering address; the library's default would let a second
  // listener share the port, hiding that it is taken.
  http.set_socket_options([](socket_t fd) { platform::allow_address_reuse(fd); });
  http.new_task_queue = [] { return new GrowingPool(kWorkerThreads, kMostWorkerThreads); };
  // Headers and body leave in separate writes; without this each reply waits on a delayed ACK.
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(kBodyLimit);
  http.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kBodyDeadline).count(), 0);

  McpServer* self = server.get();
  auto with_body = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->handle(req, res, &reader);
  };
  auto without_body = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res, nullptr); };
  http.Get("/mcp", without_body);
  http.Post("/mcp", with_body);
  http.Put("/mcp", with_body);
  http.Patch("/mcp", with_body);
  http.Delete("/mcp", without_body);
  http.Options("/mcp", without_body);

  if (!http.bind_to_port("127.0.0.1", port)) return std::unexpected("TRANSFER_AI_PORT_UNAVAILABLE");
  server->channel_->token = token;
  server->channel_->port = port;
  server->serving_ = std::thread([&http, stopping = server->stopping_, gave_up = server->gave_up_] {
    http.listen_after_bind();
    if (!stopping->load()) gave_up->store(true);
  });
  return server;
}

void McpServer::shut_down(std::chrono::milliseconds bound) {
  stopping_->store(true);
  channel_->close();  // ends every stream, so the graceful stop does not wait on them
  http_->stop();
  std::unique_lock lock(in_flight_.mutex);
  if (!in_flight_.idle.wait_for(lock, bound, [&] { return in_flight_.count == 0; }))
    lan_sync::automation::cancel_tool_calls(*app_);
}

McpServer::~McpServer() {
  stopping_->store(true);
  channel_->close();
  http_->stop();
  if (serving_.joinable()) serving_.join();
}

void McpServer::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  InFlightHold counted(in_flight_);
  if (stopping_->load()) {
    res.status = 503;
    return;
  }
  const bool is_get = req.method == "GET" || req.method == "HEAD";
  PermitHold permit;
  Permits& permits = is_get ? stream_permits_ : request_permits_;
  if (!permits.try_take()) {
    res.status = 429;
    return;
  }
  permit.permits = &permits;

  const auto snapshot = snapshots_();
  if (!snapshot || !snapshot->ai_enabled) {
    res.status = 503;
    return;
  }
  if (text_header(req, "Host") != "127.0.0.1:" + std::to_string(snapshot->port) || req.has_header("Origin")) {
    res.status = 403;
    return;
  }
  const auto authorization = text_header(req, "Authorization");
  if (!authorization || !same_secret(*authorization, "Bearer " + snapshot->token)) {
    res.status = 401;
    return;
  }
  if (auto version = text_header(req, "Mcp-Protocol-Version"); version && !is_supported_mcp_protocol_version(*version)) {
    res.status = 400;
    return;
  }
  if (req.method == "GET") {
    open_event_stream(req, res, *snapshot);
    if (res.status == 200) permit.permits = nullptr;  // the stream gives it back when it ends
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.set_header("Allow", "GET, POST");
    return;
  }
  if (!is_json_content_type(text_header(req, "Content-Type"))) {
    res.status = 415;
    return;
  }

  if (declares_too_long(req, kBodyLimit)) {
    res.status = 413;
    res.set_header("Connection", "close");
    return;
  }
  std::string body;
  const auto began = std::chrono::steady_clock::now();
  auto late = [&] { return std::chrono::steady_clock::now() - began >= kBodyDeadline; };
  const bool read = (*reader)([&](const char* data, std::size_t length) {
    if (late() || length > kBodyLimit - body.size()) return false;
    body.append(data, length);
    return true;
  });
  if (!read) {
    res.status = late() ? 408 : 413;
    return;
  }

  // Depth first: a document is built only from a body that cannot nest too deep.
  const bool deep = too_deep(body);
  const Json message = deep ? Json(nullptr) : Json::parse(body, nullptr, false);
  if (deep || message.is_discarded()) {
    res.status = 400;
    res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", "application/json");
    return;
  }

  // Access is checked again just before the message runs: a token renewed or a port moved
  // while the body arrived must not let the old credentials through.
  const auto now = snapshots_();
  if (!now || !now->ai_enabled) {
    res.status = 503;
    return;
  }
  if (!same_secret(now->token, snapshot->token) || now->port != snapshot->port) {
    res.status = 401;
    return;
  }
  std::expected<std::optional<Json>, std::string> handled;
  {
    auto calls = lan_sync::automation::lock_tool_calls(*app_);
    handled = lan_sync::automation::run_audited(*app_, message, "mcp", [&] {
      return dispatch_mcp_message(*app_, message, now->permissions);
    });
  }
  if (!handled) {
    res.status = 500;
    return;
  }
  const std::optional<Json>& reply = *handled;
  if (!reply) {
    res.status = 202;
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(reply->dump(), "application/json");
}

}  // namespace tessmark::automation_server

// The listener on 127.0.0.1 and the admission road of /mcp: every refusal is decided from
// the headers, in a fixed order, before any body byte is read.
//
// The HTTP library times out each read on its own, so a client sending its head a byte at a
// time would hold a worker for ever. Our own accept loop comes first: one thread reads the
// request heads of every waiting connection without blocking, against one deadline for head
// and body together, and only a complete head reaches a worker, where the library parses it
// from what was read and goes on to the body and the handlers.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include "automation/server/server.h"
#include "platform/sockets.h"
#include "support/admission.h"

namespace tessmark::automation::server {

namespace {

constexpr std::size_t kBodyLimit = 5'242'880;
// From the start of the body's read to its last byte.
constexpr auto kBodyDeadline = std::chrono::seconds(5);
// From the accept (or the first byte of a later request on a kept connection) to the last
// byte of the body.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// A request head longer than this is refused (the library's own limits are below it).
constexpr std::size_t kHeadLimit = 16 * 1024;
// Open connections per peer address and in all; past either, the oldest connection still
// sending its head makes room for the new one.
constexpr std::size_t kConnectionsPerAddress = 128;
constexpr std::size_t kMostConnections = 512;
constexpr auto kWriteWait = std::chrono::seconds(5);
// How long a worker waits for the next request on a kept connection before handing it back.
constexpr auto kLinger = std::chrono::milliseconds(5);
// Each open notification stream holds a worker for its whole life; the rest serve requests.
constexpr std::size_t kWorkerThreads = 16 + 8 + 4;
// A connection holds its worker while its body arrives (up to the deadline) and while its
// call runs, so the pool grows past the usual size when every worker is taken, up to this many.
constexpr std::size_t kMostWorkerThreads = 256;

// The workers of the listener: kWorkerThreads at first, one more whenever a request would
// otherwise wait for a free one.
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

using Clock = std::chrono::steady_clock;

// One accepted connection, waiting in the accept loop for a complete head or served by a worker.
struct Connection {
  int fd = -1;
  std::string address;
  int port = 0;
  std::string buffer;       // read and not yet consumed by the library
  Clock::time_point limit;  // the deadline once a request began, else the end of the idle wait
  bool began = false;       // a request began: `limit` is its deadline
  std::size_t served = 0;   // requests answered on it
  int last_status = 0;      // the status of the last answer written
  bool timed_out = false;   // its deadline passed while the library read from it
};

// The connection a worker is serving, for the handler's deadline and the logger.
thread_local Connection* serving_connection = nullptr;

// A blank line ends the head; bare line feeds are accepted as the library accepts them.
bool head_complete(std::string_view bytes) {
  return bytes.find("\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// The library's view of a connection: first what the accept loop read, then the socket, every
// read bounded by the request's deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& connection) : c_(connection) {}
  ~ConnectionStream() override { c_.buffer.erase(0, taken_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;
  bool is_readable() const override {
    return taken_ < c_.buffer.size() || platform::wait_socket(c_.fd, false, left());
  }
  bool is_writable() const override {
    return platform::wait_socket(c_.fd, true, kWriteWait) && platform::peer_still_there(c_.fd);
  }
  ssize_t read(char* ptr, size_t size) override {
    // The head is read a byte at a time: the consumed part goes when the stream does.
    if (taken_ < c_.buffer.size()) {
      const std::size_t n = std::min(size, c_.buffer.size() - taken_);
      std::copy_n(c_.buffer.data() + taken_, n, ptr);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const auto wait = left();
      if (wait.count() <= 0 || !platform::wait_socket(c_.fd, false, wait)) {
        c_.timed_out = true;
        return -1;
      }
      auto got = platform::receive_some(c_.fd, std::span<char>(ptr, size));
      if (!got) return -1;
      if (*got) return static_cast<ssize_t>(**got);
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      auto sent = platform::send_some(c_.fd, std::string_view(ptr, size));
      if (!sent) return -1;
      if (*sent > 0 || size == 0) return static_cast<ssize_t>(*sent);
      if (!platform::wait_socket(c_.fd, true, kWriteWait)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.address;
    port = c_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = platform::local_endpoint(c_.fd);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  std::chrono::milliseconds left() const {
    return std::chrono::ceil<std::chrono::milliseconds>(c_.limit - Clock::now());
  }
  Connection& c_;
  std::size_t taken_ = 0;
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


// The library's request handling, run on our connections.
class RequestRunner final : public httplib::Server {
 public:
  // Chunked answers (the notification streams) go on while this holds a socket.
  void attach(socket_t listener) { svr_sock_ = listener; }
  void detach() { svr_sock_ = INVALID_SOCKET; }
  bool serve_one(httplib::Stream& stream, bool last, bool& closed) {
    return process_request(stream, last, closed, nullptr);
  }
  std::size_t most_per_connection() const { return keep_alive_max_count_; }
  std::chrono::seconds idle_wait() const { return std::chrono::seconds(keep_alive_timeout_sec_); }
};

using ConnectionRef = std::shared_ptr<Connection>;

}  // namespace

struct Listener {
  Listener(int listening, platform::WakeSignal signal) : fd(listening), wake(std::move(signal)) {}
  const int fd;
  const platform::WakeSignal wake;
  RequestRunner runner;
  std::unique_ptr<GrowingPool> pool;
  std::atomic<bool> stopping{false};
  std::mutex mutex;                    // guards the two below
  std::vector<ConnectionRef> returned;  // kept connections a worker hands back
  // Open connections per address and in all; the waiting ones are the accept loop's.
  AdmissionTable<ConnectionRef> admission{kConnectionsPerAddress, kMostConnections};
};

namespace {

constexpr auto kLingerOnRefusal = std::chrono::milliseconds(1000);
constexpr std::size_t kRequestsPerConnection = 1'000'000;
constexpr std::size_t kLingerMostBytes = 8u << 20;
constexpr std::string_view kTimedOut = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

void release(Listener& l, const ConnectionRef& c) {
  platform::close_socket(c->fd);
  c->fd = -1;
  std::lock_guard lock(l.mutex);
  l.admission.release(c->address, c);
}

// Answers with `reply` if the socket takes it at once, then closes.
void refuse(Listener& l, const ConnectionRef& c, std::string_view reply) {
  (void)platform::send_some(c->fd, reply);
  release(l, c);
}

std::vector<ConnectionRef> waiting_connections(Listener& l) {
  std::lock_guard lock(l.mutex);
  return l.admission.waiting();
}

// After an answer, the next request of a busy client usually follows at once: true when its
// head arrived within a moment, so the worker serves it without a round through the accept loop.
bool next_head_soon(Connection& c) {
  const auto until = Clock::now() + kLinger;
  while (!head_complete(c.buffer)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (c.buffer.size() > kHeadLimit || left.count() <= 0 || !platform::wait_socket(c.fd, false, left)) return false;
    char chunk[4096];
    auto got = platform::receive_some(c.fd, chunk);
    if (!got || (*got && **got == 0)) return false;  // the accept loop finds it closed
    if (!*got) continue;
    if (!c.began) {
      c.began = true;
      c.limit = Clock::now() + kRequestDeadline;
    }
    c.buffer.append(chunk, **got);
  }
  return true;
}

// Requests on a worker, one after another while they come at once; a connection that may
// carry another later goes back to the accept loop.
void serve(Listener& l, const ConnectionRef& c) {
  for (;;) {
    const bool last = c->served + 1 >= l.runner.most_per_connection() || l.stopping.load();
    bool closed = false;
    c->last_status = 0;
    c->timed_out = false;
    serving_connection = c.get();
    bool written = false;
    {
      ConnectionStream stream(*c);
      written = l.runner.serve_one(stream, last, closed);
    }
    serving_connection = nullptr;
    ++c->served;
    // A refusal may leave its body unread, so a connection ends with it.
    const bool keep = written && !closed && !last && !c->timed_out && c->last_status > 0 && c->last_status < 400 &&
                      !l.stopping.load();
    if (!keep) {
      // The client may still be sending the refused body: let the answer reach it first.
      if (written && c->last_status >= 400) {
        platform::close_socket_after_answer(c->fd, kLingerOnRefusal, kLingerMostBytes);
        c->fd = -1;
      }
      release(l, c);
      return;
    }
    c->began = !c->buffer.empty();  // a request sent on behind the last one began already
    if (c->began) c->limit = Clock::now() + kRequestDeadline;
    if (!next_head_soon(*c)) break;
  }
  {
    std::lock_guard lock(l.mutex);
    l.returned.push_back(c);
  }
  l.wake.raise();
}

void dispatch(Listener& l, const ConnectionRef& c) {
  l.pool->enqueue([&l, c] { serve(l, c); });
}

// Makes room for a connection from `address` by closing the oldest ones still sending their
// head; false when every connection counted against it is being served.
bool make_room(Listener& l, const std::string& address) {
  std::vector<ConnectionRef> dropped;
  bool room = false;
  {
    std::lock_guard lock(l.mutex);
    room = l.admission.make_room(address, dropped);
  }
  for (const ConnectionRef& c : dropped) {  // no longer counted
    (void)platform::send_some(c->fd, kTimedOut);
    platform::close_socket(c->fd);
    c->fd = -1;
  }
  return room;
}

// False when accepting failed (out of descriptors, most likely): the loop pauses it a moment
// rather than spin on a listener that stays readable.
bool accept_waiting_connections(Listener& l) {
  for (int taken = 0; taken < 64; ++taken) {
    auto accepted = platform::accept_waiting(l.fd);
    if (!accepted) return false;
    if (!*accepted) return true;
    auto c = std::make_shared<Connection>();
    c->fd = (*accepted)->fd;
    c->address = std::move((*accepted)->address);
    c->port = (*accepted)->port;
    if (!make_room(l, c->address)) {
      platform::close_socket(c->fd);
      continue;
    }
    c->began = true;
    c->limit = Clock::now() + kRequestDeadline;
    std::lock_guard lock(l.mutex);
    l.admission.admit(c->address, c);
  }
  return true;
}

// Reads what arrived; true when the connection left the waiting list (handed on or closed).
bool read_head(Listener& l, const ConnectionRef& c) {
  char chunk[4096];
  auto got = platform::receive_some(c->fd, chunk);
  if (got && !*got) return false;
  if (!got || **got == 0) {
    release(l, c);
    return true;
  }
  if (!c->began) {
    c->began = true;
    c->limit = Clock::now() + kRequestDeadline;
  }
  c->buffer.append(chunk, **got);
  if (head_complete(c->buffer)) {
    dispatch(l, c);
    return true;
  }
  if (c->buffer.size() > kHeadLimit) {
    refuse(l, c, kHeadTooLarge);
    return true;
  }
  return false;
}

// Kept connections back from their workers: they wait for their next request, or go on at
// once when it already arrived.
void take_returned(Listener& l) {
  std::vector<ConnectionRef> back;
  {
    std::lock_guard lock(l.mutex);
    back.swap(l.returned);
  }
  const auto now = Clock::now();
  for (ConnectionRef& c : back) {
    if (!c->began) c->limit = now + l.runner.idle_wait();
    if (head_complete(c->buffer)) {
      dispatch(l, c);
    } else {
      std::lock_guard lock(l.mutex);
      l.admission.waits_again(c->address, c);
    }
  }
}

// A connection past its deadline is answered 408; one that never began a request just closes.
void expire(Listener& l, Clock::time_point now) {
  for (const ConnectionRef& c : waiting_connections(l)) {
    if (c->limit > now) continue;
    if (c->buffer.empty()) release(l, c);
    else refuse(l, c, kTimedOut);
  }
}

void accept_loop(Listener& l) {
  std::vector<platform::SocketWatch> watches;
  std::vector<ConnectionRef> watched;
  Clock::time_point accept_again{};
  while (!l.stopping.load()) {
    take_returned(l);
    const auto now = Clock::now();
    expire(l, now);
    watches.assign({{l.wake.fd()}, {now >= accept_again ? l.fd : -1}});  // a negative one is not watched
    watched = waiting_connections(l);
    auto next = now < accept_again ? accept_again : now + std::chrono::seconds(1);
    for (const ConnectionRef& c : watched) {
      watches.push_back({c->fd});
      next = std::min(next, c->limit);
    }
    if (platform::wait_readable(watches, std::chrono::ceil<std::chrono::milliseconds>(next - now))) break;
    if (watches[0].ready) l.wake.clear();
    for (std::size_t i = 0; i < watched.size(); ++i)
      if (watches[i + 2].ready && read_head(l, watched[i])) {
        std::lock_guard lock(l.mutex);
        l.admission.served(watched[i]);
      }
    if (watches[1].ready && !accept_waiting_connections(l)) accept_again = Clock::now() + std::chrono::milliseconds(100);
  }
  platform::close_socket(l.fd);
  for (const ConnectionRef& c : waiting_connections(l)) release(l, c);
  l.pool->shutdown();  // the requests under way finish first
  std::vector<ConnectionRef> back;
  {
    std::lock_guard lock(l.mutex);
    back.swap(l.returned);
  }
  for (const ConnectionRef& c : back) release(l, c);
}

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
  auto fd = platform::listen_on_loopback(port);
  if (!fd) return std::unexpected("TRANSFER_AI_PORT_UNAVAILABLE");
  platform::close_socket(*fd);
  return {};
}

McpServer::McpServer() = default;

std::expected<std::unique_ptr<McpServer>, std::string> McpServer::start(app::AppContext& app, std::uint16_t port,
                                                                        const std::string& token,
                                                                        SnapshotSource snapshots) {
  std::unique_ptr<McpServer> server(new McpServer());
  server->app_ = &app;
  server->snapshots_ = std::move(snapshots);
  auto listening = platform::listen_on_loopback(port);
  if (!listening) return std::unexpected("TRANSFER_AI_PORT_UNAVAILABLE");
  auto wake = platform::WakeSignal::open();
  if (!wake) {
    platform::close_socket(*listening);
    return std::unexpected("TRANSFER_AI_START_FAILED");
  }
  server->listener_ = std::make_unique<Listener>(*listening, std::move(*wake));
  Listener& listener = *server->listener_;
  RequestRunner& http = listener.runner;
  http.set_payload_max_length(kBodyLimit);
  // An agent keeps one connection for thousands of calls; the library's five a connection made
  // it reconnect every fifth. The idle wait between requests still ends a quiet connection.
  http.set_keep_alive_max_count(kRequestsPerConnection);
  http.set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (serving_connection) serving_connection->last_status = res.status;
  });

  McpServer* self = server.get();
  // A refused request's connection closes after the answer (its body may be unread): say so.
  auto closing = [](httplib::Response& res) {
    if (res.status >= 400 && !res.has_header("Connection")) res.set_header("Connection", "close");
  };
  auto with_body = [self, closing](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    self->handle(req, res, &reader);
    closing(res);
  };
  auto without_body = [self, closing](const httplib::Request& req, httplib::Response& res) {
    self->handle(req, res, nullptr);
    closing(res);
  };
  http.Get("/mcp", without_body);
  http.Post("/mcp", with_body);
  http.Put("/mcp", with_body);
  http.Patch("/mcp", with_body);
  http.Delete("/mcp", without_body);
  http.Options("/mcp", without_body);

  http.attach(listener.fd);
  listener.pool = std::make_unique<GrowingPool>(kWorkerThreads, kMostWorkerThreads);
  server->channel_->token = token;
  server->channel_->port = port;
  server->serving_ = std::thread([&listener, stopping = server->stopping_, gave_up = server->gave_up_] {
    accept_loop(listener);
    if (!stopping->load()) gave_up->store(true);
  });
  return server;
}

void McpServer::stop_serving() {
  stopping_->store(true);
  channel_->close();  // ends every stream, so the graceful stop does not wait on them
  listener_->runner.detach();
  listener_->stopping.store(true);
  listener_->wake.raise();
}

void McpServer::shut_down(std::chrono::milliseconds bound) {
  stop_serving();
  std::unique_lock lock(in_flight_.mutex);
  if (!in_flight_.idle.wait_for(lock, bound, [&] { return in_flight_.count == 0; }))
    automation::cancel_tool_calls(*app_);
}

McpServer::~McpServer() {
  if (listener_) stop_serving();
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
  // The body has 5 s from here, within the deadline of the whole request; the connection's
  // reads end at the earlier of the two.
  auto deadline = Clock::now() + kBodyDeadline;
  if (serving_connection) deadline = serving_connection->limit = std::min(serving_connection->limit, deadline);
  auto late = [&] { return Clock::now() >= deadline; };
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
    auto calls = automation::lock_tool_calls(*app_);
    handled = automation::run_audited(*app_, message, "mcp", [&] {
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

}  // namespace tessmark::automation::server

// Listener and connection threads of the sync channel. The listener thread itself sends each
// greeting and reads each request frame without blocking, against one deadline from the
// accept; only a complete frame goes to a "tessmark-lan-peer" thread, so idle or slow peers
// hold no thread and cannot keep members out. Polling waits at most 25 ms at a time so the
// stop flag is seen without another wake-up channel; the listener keeps a duplicate of each
// served socket only to shut it down on stop.
#include "lan_sync/net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "platform/sockets.h"
#include "support/admission.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

constexpr std::size_t kPeerThreadStack = 2 * 1024 * 1024;
// A body below this size is never held back by the memory bound: members' ordinary requests
// go on while large bodies wait for room.
constexpr std::size_t kSmallBody = 64 * 1024;
// What a body gets before more of it arrived: a whole file chunk, far below the frame limit.
constexpr std::size_t kFirstBodyBlock = 1024 * 1024;

// One accepted connection, in the listener until its request frame is complete, then on its
// own thread.
struct PendingConnection {
  int fd = -1;
  std::string address;       // the peer's host, the admission key
  std::string peer_address;  // host and port, for the handler
  SteadyClock::time_point deadline;
  LanSessionKeys keys;
  Greeting greeting{};
  std::size_t greeting_sent = 0;
  FrameHeader header{};
  std::size_t header_got = 0;
  std::optional<VerifiedHeader> verified;
  FrameBytes body;  // its size is what the memory bound counts
  std::size_t body_got = 0;
  bool complete = false;
};
using PendingRef = std::shared_ptr<PendingConnection>;

struct ConnectionTask {
  PendingRef connection;
  StopFlag stop;
  AddressedRequestHandler handler;
  LanListenerOptions options;
  std::atomic<bool> finished{false};
};

struct LiveEntry {
  int listener_fd = -1;  // the listener's duplicate
  std::shared_ptr<ConnectionTask> task;
};

LanStatus serve(int fd, const StopFlag& stop, const AddressedRequestHandler& handler,
                const std::string& peer_address, const Key32& secret, const LanListenerOptions& options);

// Ends both directions and closes, as a connection the listener gives up on.
void end_socket(platform::Sockets& sockets, int fd) {
  if (fd < 0) return;
  sockets.shut_down(fd);
  sockets.close(fd);
}

void report_end(const LanListenerOptions& options, const LanStatus& outcome) {
  if (!options.on_connection_end) return;
  try {
    options.on_connection_end(outcome ? std::string() : outcome.error().text());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LAN sync: the connection-end report failed: %s\n", e.what());
  }
}

// The rest of an exchange once its request frame arrived: open, handle, answer.
LanStatus serve_frame(ConnectionTask& task) {
  PendingConnection& c = *task.connection;
  auto opened = lan_conn_open(std::exchange(c.fd, -1), task.stop, kSyncDeadline, *task.options.sockets);
  if (!opened) return std::unexpected(opened.error());
  LanConnection conn = std::move(*opened);
  conn.label = "sync_exchange";
  conn.frame_limit = task.options.frame_limit;
  conn.errors = task.options.errors;
  conn.deadline = c.deadline;
  auto request = lan_server_read_request(c.keys, *c.verified, c.body);
  if (!request) return std::unexpected(request.error());
  if (auto left = lan_conn_remaining(conn); !left) return std::unexpected(left.error());
  Response response = task.handler(std::move(*request), c.peer_address);
  if (auto ok = response_serialize(conn, c.keys, *c.verified, response); !ok) return std::unexpected(ok.error());
  return {};
}

void run_task(ConnectionTask& task) {
  LanStatus outcome;
  try {
    outcome = serve_frame(task);
  } catch (const std::exception& e) {
    outcome = lan_fail(LanFailure::kWorkerFailed, e.what());
  } catch (...) {
    outcome = lan_fail(LanFailure::kWorkerFailed, "unknown fault");
  }
  report_end(task.options, outcome);
  task.finished.store(true);
}

// The threads that serve complete frames: started as frames need them, up to the listener's
// limit, and kept until it ends. A thread per frame cost the hub more than a file chunk's own
// handling (thousands of chunks a gigabyte).
class FrameWorkers {
 public:
  explicit FrameWorkers(std::size_t most) : most_(most) {}
  ~FrameWorkers() { (void)stop(); }
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;

  // Queues the task for an idle thread, starting one when none is idle; 0, or the error of
  // the thread that could not be started when no thread is left to take it.
  int hand(std::shared_ptr<ConnectionTask> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return 0;
    }
    if (threads_.size() >= most_) return 0;  // a busy thread takes it once its frame is done
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPeerThreadStack);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, &FrameWorkers::main, this);
    pthread_attr_destroy(&attr);
    if (err == 0) {
      threads_.push_back(thread);
      return 0;
    }
    if (!threads_.empty()) return 0;
    queue_.pop_back();
    return err;
  }

  // Ends every thread once its frame is done; answers the tasks no thread took.
  std::deque<std::shared_ptr<ConnectionTask>> stop() {
    std::vector<pthread_t> threads;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      wake_.notify_all();
      threads.swap(threads_);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  static void* main(void* self) {
    set_thread_name("tessmark-lan-peer");
    static_cast<FrameWorkers*>(self)->serve();
    return nullptr;
  }
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      --idle_;
      if (closing_) return;
      std::shared_ptr<ConnectionTask> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_task(*task);
      task.reset();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<ConnectionTask>> queue_;
  std::vector<pthread_t> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// The host part of a peer address: connections are counted per machine, not per port.
std::string host_of(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, host, sizeof host);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, host, sizeof host);
  return host;
}

class Listener {
 public:
  Listener(int listen_fd, StopFlag stop, AddressedRequestHandler handler, const Key32& secret,
           LanListenerOptions options)
      : listen_fd_(listen_fd),
        stop_(std::move(stop)),
        handler_(std::move(handler)),
        secret_(secret),
        options_(std::move(options)),
        sockets_(*options_.sockets),
        admission_(options_.waiting_per_address, options_.most_waiting + options_.max_connections),
        workers_(options_.max_connections) {}
  ~Listener() { secure_zero(std::span(secret_)); }

  void run() {
    LanStatus outcome;
    if (std::error_code failed = sockets_.set_blocking(listen_fd_, false)) outcome = lan_fail(lan_io_failure(failed.value()));
    std::vector<platform::SocketWatch> watches;
    std::vector<PendingRef> polled;
    while (outcome) {
      reap();
      start_ready();
      if (stop_ && stop_->load()) break;
      const auto now = SteadyClock::now();
      expire(now);
      watches.assign({platform::SocketWatch{listen_fd_}});
      polled.clear();
      for (const PendingRef& c : admission_.waiting()) {
        // A greeting not yet out goes on at the next pass; a body may wait for room.
        if (c->greeting_sent < c->greeting.size()) step(c);
        else if (!may_read(*c)) continue;
        if (c->fd < 0) continue;
        watches.push_back(platform::SocketWatch{c->fd});
        polled.push_back(c);
      }
      (void)sockets_.wait_readable(watches, std::chrono::milliseconds(25));
      for (std::size_t i = 0; i < polled.size(); ++i)
        if (watches[i + 1].ready) step(polled[i]);
      if (watches[0].ready) outcome = accept_waiting();
    }

    // Shutting the sockets down releases any thread blocked in a read or write.
    for (auto& entry : live_) sockets_.shut_down(entry.listener_fd);
    for (const auto& untaken : workers_.stop()) {
      finish(untaken->connection);
      report_end(options_, lan_fail(LanFailure::kStopped));
    }
    for (auto& entry : live_) sockets_.close(entry.listener_fd);
    live_.clear();
    for (const PendingRef& c : admission_.waiting()) close_waiting(c, LanFailure::kStopped);
    for (const PendingRef& c : ready_) {
      finish(c);
      report_end(options_, lan_fail(LanFailure::kStopped));
    }
    ready_.clear();
    sockets_.close(listen_fd_);
  }

 private:
  // Bodies grow with what arrived; together they stay within the bound, except small ones
  // and one held alone (a bound below the frame limit must not stop a body for good).
  bool may_read(const PendingConnection& c) const {
    if (!c.verified || c.body_got < c.body.size()) return true;
    const std::size_t next = next_block(c);
    return c.verified->body_length <= kSmallBody || held_ == c.body.size() ||
           held_ + (next - c.body.size()) <= options_.body_memory_limit;
  }
  static std::size_t next_block(const PendingConnection& c) {
    const auto length = static_cast<std::size_t>(c.verified->body_length);
    return std::min(length, std::max(kFirstBodyBlock, c.body.size() * 2));
  }

  void close_waiting(const PendingRef& c, LanError failure) {
    held_ -= c->body.size();
    admission_.release(c->address, c);
    end_socket(sockets_, c->fd);
    c->fd = -1;
    report_end(options_, std::unexpected(std::move(failure)));
  }

  LanStatus accept_waiting() {
    for (int taken = 0; taken < 64; ++taken) {
      auto accepted = sockets_.accept_waiting(listen_fd_);
      if (!accepted) {
        const int err = accepted.error().value();
        // Out of descriptors: the oldest waiting connection makes room, else a short pause.
        if ((err == EMFILE || err == ENFILE) && !admission_.waiting().empty()) {
          close_waiting(admission_.waiting().front(), LanFailure::kTimeout);
          return {};
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
          return {};
        }
        return lan_fail(lan_io_failure(err));
      }
      if (!*accepted) return {};
      auto c = std::make_shared<PendingConnection>();
      c->fd = (*accepted)->fd;
      c->address = (*accepted)->address;
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_port = htons(static_cast<std::uint16_t>((*accepted)->port));
      std::vector<PendingRef> dropped;
      if (::inet_pton(AF_INET, c->address.c_str(), &peer.sin_addr) != 1 ||
          !lan_address_is_local(reinterpret_cast<const sockaddr*>(&peer), false) ||
          !admission_.make_room(c->address, dropped)) {
        end_socket(sockets_, c->fd);  // a refused peer gets no greeting
        continue;
      }
      for (const PendingRef& old : dropped) {
        held_ -= old->body.size();
        end_socket(sockets_, old->fd);
        old->fd = -1;
        report_end(options_, lan_fail(LanFailure::kTimeout));
      }
      c->peer_address = lan_address_text(reinterpret_cast<const sockaddr*>(&peer));
      c->deadline = SteadyClock::now() + options_.connection_deadline;
      Key32 nonce{};
      if (!random_bytes(nonce)) {
        end_socket(sockets_, c->fd);
        report_end(options_, lan_fail(LanFailure::kRandomFailed));
        continue;
      }
      c->keys = lan_derive_session_keys(secret_, nonce);
      c->greeting = lan_server_greeting(c->keys);
      admission_.admit(c->address, c);
      step(c);  // the greeting fits in the socket's buffer at once
    }
    return {};
  }

  // Moves what the socket allows; closes the connection on a failure.
  void step(const PendingRef& c) {
    const auto into = [](std::uint8_t* at, std::size_t size) { return std::span<char>(reinterpret_cast<char*>(at), size); };
    for (;;) {
      std::expected<std::optional<std::size_t>, std::error_code> got = std::nullopt;
      if (c->greeting_sent < c->greeting.size()) {
        auto sent = sockets_.send_some(
            c->fd, std::string_view(reinterpret_cast<const char*>(c->greeting.data()) + c->greeting_sent,
                                    c->greeting.size() - c->greeting_sent));
        if (!sent) return close_waiting(c, lan_io_failure(sent.error().value()));
        c->greeting_sent += *sent;
        if (*sent == 0 || c->greeting_sent < c->greeting.size()) return;  // the rest at the next pass
        continue;
      }
      if (c->header_got < c->header.size()) {
        got = sockets_.receive_some(c->fd, into(c->header.data() + c->header_got, c->header.size() - c->header_got));
        if (got && *got) c->header_got += **got;
        if (got && *got && **got > 0 && c->header_got == c->header.size()) {
          auto verified = lan_frame_verify_header(c->keys, Direction::kRequest, c->header, std::nullopt);
          if (!verified) return close_waiting(c, verified.error());
          if (verified->body_length > options_.frame_limit) return close_waiting(c, LanFailure::kMessageTooLarge);
          c->verified = *verified;
        }
      } else {
        if (c->body_got == c->body.size()) {
          if (!may_read(*c)) return;
          const std::size_t grown = next_block(*c);
          held_ += grown - c->body.size();
          c->body.resize(grown);
        }
        got = sockets_.receive_some(
            c->fd, into(c->body.data() + c->body_got, std::min(c->body.size() - c->body_got, kMaxSocketChunk)));
        if (got && *got) c->body_got += **got;
      }
      if (!got) return close_waiting(c, lan_io_failure(got.error().value()));
      if (!*got) return;  // nothing more for now
      if (**got == 0) return close_waiting(c, LanFailure::kTruncatedFrame);
      if (c->verified && c->body_got == c->verified->body_length) {
        c->complete = true;
        admission_.served(c);
        ready_.push_back(c);
        return;
      }
    }
  }

  // A connection past its deadline before its frame was whole is closed unanswered.
  void expire(SteadyClock::time_point now) {
    for (const PendingRef& c : admission_.waiting())
      if (!c->complete && c->deadline <= now) close_waiting(c, LanFailure::kTimeout);
  }

  void start_ready() {
    while (!ready_.empty() && live_.size() < options_.max_connections) {
      PendingRef c = ready_.front();
      ready_.pop_front();
      if (c->deadline <= SteadyClock::now()) {
        finish(c);
        report_end(options_, lan_fail(LanFailure::kTimeout));
        continue;
      }
      const auto duplicated = sockets_.duplicate(c->fd);
      const int duplicate = duplicated ? *duplicated : -1;
      auto task = std::make_shared<ConnectionTask>();
      task->connection = c;
      task->stop = stop_;
      task->handler = handler_;
      task->options = options_;
      const int err = duplicate < 0 ? EMFILE : workers_.hand(task);
      if (err != 0) {
        if (duplicate >= 0) sockets_.close(duplicate);
        finish(c);
        report_end(options_, lan_fail(LanFailure::kWorkerFailed, std::strerror(err)));
        continue;
      }
      live_.push_back(LiveEntry{duplicate, std::move(task)});
    }
  }

  // A served connection's end: its socket (if the worker did not take it) and its counts.
  void finish(const PendingRef& c) {
    end_socket(sockets_, c->fd);
    c->fd = -1;
    held_ -= c->body.size();
    c->body = {};
    admission_.release(c->address, c);
  }

  void reap() {
    for (std::size_t i = 0; i < live_.size();) {
      if (!live_[i].task->finished.load()) {
        ++i;
        continue;
      }
      LiveEntry entry = std::move(live_[i]);
      live_[i] = std::move(live_.back());
      live_.pop_back();
      sockets_.close(entry.listener_fd);
      finish(entry.task->connection);
    }
  }

  const int listen_fd_;
  const StopFlag stop_;
  const AddressedRequestHandler handler_;
  Key32 secret_;
  const LanListenerOptions options_;
  platform::Sockets& sockets_;
  AdmissionTable<PendingRef> admission_;
  std::deque<PendingRef> ready_;  // complete frames waiting for a free thread
  std::vector<LiveEntry> live_;  // handed to the workers, not yet reaped
  FrameWorkers workers_;
  std::size_t held_ = 0;  // bytes of request bodies held, arrived or being handled
};

LanStatus serve(int fd, const StopFlag& stop, const AddressedRequestHandler& handler,
                const std::string& peer_address, const Key32& secret, const LanListenerOptions& options) {
  auto opened = lan_conn_open(fd, stop, options.connection_deadline, *options.sockets);
  if (!opened) return std::unexpected(opened.error());
  LanConnection conn = std::move(*opened);
  conn.label = "sync_exchange";
  conn.frame_limit = options.frame_limit;
  conn.errors = options.errors;

  Key32 nonce{};
  if (!random_bytes(nonce)) return lan_fail(LanFailure::kRandomFailed);
  LanSessionKeys keys = lan_derive_session_keys(secret, nonce);
  Greeting greeting = lan_server_greeting(keys);
  if (auto ok = lan_conn_write_all(conn, greeting); !ok) return std::unexpected(ok.error());

  FrameHeader header{};
  if (auto ok = lan_conn_read_exact(conn, header); !ok) return std::unexpected(ok.error());
  auto verified = lan_frame_verify_header(keys, Direction::kRequest, header, std::nullopt);
  if (!verified) return std::unexpected(verified.error());
  if (verified->body_length > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  std::vector<std::uint8_t> body(static_cast<std::size_t>(verified->body_length), 0);
  if (auto ok = lan_conn_read_exact(conn, body); !ok) return std::unexpected(ok.error());
  auto request = lan_server_read_request(keys, *verified, body);
  if (!request) return std::unexpected(request.error());
  body = {};

  if (auto left = lan_conn_remaining(conn); !left) return std::unexpected(left.error());
  if (stop && stop->load()) return lan_fail(LanFailure::kStopped);
  Response response = handler(std::move(*request), peer_address);
  if (auto ok = response_serialize(conn, keys, *verified, response); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace

RequestHandler lan_sync_request_handler(std::function<LanResult<Response>(Request)> hub) {
  return [hub = std::move(hub)](Request request) -> Response {
    try {
      auto answer = hub(std::move(request));
      if (answer) return std::move(*answer);
      return error_response(answer.error());
    } catch (const std::exception& e) {
      return error_response(LanError::described(e.what()));
    } catch (...) {
      return error_response(LanError::described("hub failed"));
    }
  };
}

LanStatus lan_serve_connection(int fd, const StopFlag& stop, const RequestHandler& handler,
                                 const Key32& group_secret, const LanListenerOptions& options) {
  const AddressedRequestHandler addressed = [&handler](Request r, const std::string&) { return handler(std::move(r)); };
  return serve(fd, stop, addressed, {}, group_secret, options);
}

LanResult<int> lan_open_listener(const std::string& bind_address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) return lan_fail(LanFailure::kListenFailed);
  auto fd = platform::system_sockets().listen_on(reinterpret_cast<const sockaddr*>(&addr), 128);
  if (!fd) return lan_fail(LanFailure::kListenFailed);
  return *fd;
}

LanResult<std::uint16_t> lan_listener_port(int listen_fd) {
  auto address = platform::system_sockets().local_address(listen_fd);
  if (!address) return lan_fail(lan_io_failure(address.error().value()));
  return ntohs(reinterpret_cast<const sockaddr_in*>(&*address)->sin_port);
}

void lan_transport_listener(int listen_fd, StopFlag stop, RequestHandler handler, Key32 group_secret,
                            LanListenerOptions options) {
  AddressedRequestHandler addressed = [handler = std::move(handler)](Request r, const std::string&) {
    return handler(std::move(r));
  };
  lan_transport_listener(listen_fd, std::move(stop), std::move(addressed), group_secret, std::move(options));
  secure_zero(std::span(group_secret));
}

void lan_transport_listener(int listen_fd, StopFlag stop, AddressedRequestHandler handler, Key32 group_secret,
                            LanListenerOptions options) {
  Listener(listen_fd, std::move(stop), std::move(handler), group_secret, std::move(options)).run();
  secure_zero(std::span(group_secret));
}

}  // namespace tessmark::lan_sync

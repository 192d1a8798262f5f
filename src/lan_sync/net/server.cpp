// Listener and connection threads of the sync channel. Accepting waits at most 25 ms at a
// time so the stop flag is seen without another wake-up channel; the listener keeps a
// duplicate of each accepted socket only to shut it down on stop.
#include "lan_sync/net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

constexpr std::size_t kPeerThreadStack = 2 * 1024 * 1024;

struct ConnectionTask {
  int fd = -1;
  StopFlag stop;
  AddressedRequestHandler handler;
  std::string peer_address;
  Key32 secret{};
  LanListenerOptions options;
  std::atomic<bool> finished{false};
};

struct LiveEntry {
  int listener_fd = -1;  // the listener's duplicate
  pthread_t thread{};
  std::shared_ptr<ConnectionTask> task;
};

std::string serve(int fd, const StopFlag& stop, const AddressedRequestHandler& handler,
                  const std::string& peer_address, const Key32& secret, const LanListenerOptions& options);

void* connection_thread(void* arg) {
  // Holds its own reference so the listener may reap the entry in any order.
  auto task = *static_cast<std::shared_ptr<ConnectionTask>*>(arg);
  delete static_cast<std::shared_ptr<ConnectionTask>*>(arg);
  set_thread_name("tessmark-lan-peer");
  std::string code;
  try {
    code = serve(task->fd, task->stop, task->handler, task->peer_address, task->secret, task->options);
  } catch (const std::exception& e) {
    code = std::string("SYNC_WORKER_FAILED: ") + e.what();
  } catch (...) {
    code = "SYNC_WORKER_FAILED: unknown fault";
  }
  if (task->options.on_connection_end) {
    try {
      task->options.on_connection_end(code);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "LAN sync: the connection-end report failed: %s\n", e.what());
    }
  }
  task->finished.store(true);
  return nullptr;
}

void reap(std::vector<LiveEntry>& table) {
  for (std::size_t i = 0; i < table.size();) {
    if (!table[i].task->finished.load()) {
      ++i;
      continue;
    }
    LiveEntry entry = std::move(table[i]);
    table[i] = std::move(table.back());
    table.pop_back();
    pthread_join(entry.thread, nullptr);
    ::close(entry.listener_fd);
  }
}

std::string serve(int fd, const StopFlag& stop, const AddressedRequestHandler& handler,
                  const std::string& peer_address, const Key32& secret, const LanListenerOptions& options) {
  auto opened = lan_conn_open(fd, stop, options.connection_deadline);
  if (!opened) return opened.error();
  LanConnection conn = std::move(*opened);
  conn.label = "sync_exchange";
  conn.frame_limit = options.frame_limit;
  conn.errors = options.errors;

  Key32 nonce{};
  if (!random_bytes(nonce)) return "SYNC_RANDOM_FAILED";
  LanSessionKeys keys = lan_derive_session_keys(secret, nonce);
  Greeting greeting = lan_server_greeting(keys);
  if (auto ok = lan_conn_write_all(conn, greeting); !ok) return ok.error();

  FrameHeader header{};
  if (auto ok = lan_conn_read_exact(conn, header); !ok) return ok.error();
  auto verified = lan_frame_verify_header(keys, Direction::kRequest, header, std::nullopt);
  if (!verified) return verified.error();
  if (verified->body_length > conn.frame_limit) return "SYNC_MESSAGE_TOO_LARGE";
  std::vector<std::uint8_t> body(static_cast<std::size_t>(verified->body_length), 0);
  if (auto ok = lan_conn_read_exact(conn, body); !ok) return ok.error();
  auto request = lan_server_read_request(keys, *verified, body);
  if (!request) return request.error();
  body = {};

  if (auto left = lan_conn_remaining(conn); !left) return left.error();
  if (stop && stop->load()) return "SYNC_STOPPED";
  Response response = handler(std::move(*request), peer_address);
  if (auto ok = response_serialize(conn, keys, *verified, response); !ok) return ok.error();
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
      return error_response(e.what());
    } catch (...) {
      return error_response("hub failed");
    }
  };
}

std::string lan_serve_connection(int fd, const StopFlag& stop, const RequestHandler& handler,
                                 const Key32& group_secret, const LanListenerOptions& options) {
  const AddressedRequestHandler addressed = [&handler](Request r, const std::string&) { return handler(std::move(r)); };
  return serve(fd, stop, addressed, {}, group_secret, options);
}

LanResult<int> lan_open_listener(const std::string& bind_address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) return lan_fail("SYNC_LISTEN_FAILED");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lan_fail("SYNC_LISTEN_FAILED");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return lan_fail("SYNC_LISTEN_FAILED");
  }
  return fd;
}

LanResult<std::uint16_t> lan_listener_port(int listen_fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return lan_fail(lan_io_error_code(errno));
  return ntohs(addr.sin_port);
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
  std::string failure;
  std::vector<LiveEntry> table;
  int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) failure = lan_io_error_code(errno);

  while (failure.empty()) {
    reap(table);
    if (stop && stop->load()) break;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits at most 25 ms, so the stop flag is still seen that often, but wakes at once
        // for a new peer instead of sleeping the full pause.
        pollfd p{listen_fd, POLLIN, 0};
        ::poll(&p, 1, 25);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      failure = lan_io_error_code(errno);
      break;
    }
    if (table.size() >= options.max_connections ||
        !lan_address_is_local(reinterpret_cast<sockaddr*>(&peer), false)) {
      ::shutdown(fd, SHUT_RDWR);  // a refused peer gets no greeting
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
      continue;
    }
    int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
      failure = lan_io_error_code(errno);
      ::close(fd);
      break;
    }
    auto task = std::make_shared<ConnectionTask>();
    task->fd = fd;
    task->stop = stop;
    task->handler = handler;
    task->peer_address = lan_address_text(reinterpret_cast<sockaddr*>(&peer));
    task->secret = group_secret;
    task->options = options;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kPeerThreadStack);
    pthread_t thread;
    auto* arg = new std::shared_ptr<ConnectionTask>(task);
    int err = pthread_create(&thread, &attr, connection_thread, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      delete arg;
      ::close(fd);
      ::close(duplicate);
      failure = "SYNC_WORKER_FAILED: " + std::string(std::strerror(err));
      break;
    }
    table.push_back(LiveEntry{duplicate, thread, std::move(task)});
  }

  // Shutting the sockets down releases any thread blocked in a read or write.
  for (auto& entry : table) ::shutdown(entry.listener_fd, SHUT_RDWR);
  for (auto& entry : table) {
    pthread_join(entry.thread, nullptr);
    ::close(entry.listener_fd);
  }
  table.clear();
  ::close(listen_fd);
  if (!failure.empty() && !(stop && stop->load()) && options.on_failure) options.on_failure(failure);
}

}  // namespace tessmark::lan_sync

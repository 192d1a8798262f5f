// The TCP sockets the loopback servers need, kept out of the subsystems: a listener, accepted
// connections read and written without blocking, and waiting on many of them at once. The
// LAN transport reaches them through `Sockets`, so its tests can cut or stall a connection.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace tessmark::platform {

// Lets a listener rebind its port while old connections linger in TIME_WAIT, without
// letting a second listener share the port.
std::error_code allow_address_reuse(int socket_fd);

// A listening socket on 127.0.0.1:`port` (address reuse as above), whose accepts never wait.
std::expected<int, std::error_code> listen_on_loopback(std::uint16_t port);

struct AcceptedSocket {
  int fd = -1;
  std::string address;  // the peer's, as text
  int port = 0;
};
// The next connection waiting on `listener`, nullopt when none is. Its reads and writes
// never wait, and small writes leave at once (no delayed acknowledgement).
std::expected<std::optional<AcceptedSocket>, std::error_code> accept_waiting(int listener);

// What has arrived on `fd`, up to `buffer.size()` bytes: 0 when the peer closed its end,
// nullopt when nothing is there yet.
std::expected<std::optional<std::size_t>, std::error_code> receive_some(int fd, std::span<char> buffer);
// Sends what fits now (never raising a signal for a closed peer); 0 when nothing fits yet.
std::expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes);

// True when `fd` can be read (or written, `for_write`) within `timeout`.
bool wait_socket(int fd, bool for_write, std::chrono::milliseconds timeout);
// False once the peer closed its end or the connection broke; data waiting counts as there.
bool peer_still_there(int fd);

struct SocketWatch {
  int fd = -1;
  bool ready = false;  // set by wait_readable: something to read, or the peer gone
};
// Waits until one of `watches` can be read or `timeout` passes; marks the ready ones. A
// watch with a negative descriptor is skipped.
std::error_code wait_readable(std::span<SocketWatch> watches, std::chrono::milliseconds timeout);

// Ends both directions at once and closes the descriptor.
void close_socket(int fd);
// Closes after an answer sent while the peer may still be sending (a refused body): stops
// writing, then reads and drops what still comes, up to `timeout` and `most` bytes, so the
// kernel does not reset the connection and discard the answer before the peer reads it.
void close_socket_after_answer(int fd, std::chrono::milliseconds timeout, std::size_t most);
// The local address and port of a connected socket.
std::pair<std::string, int> local_endpoint(int fd);

// A descriptor that another thread makes readable to wake a loop waiting in wait_readable.
class WakeSignal {
 public:
  static std::expected<WakeSignal, std::error_code> open();
  WakeSignal(WakeSignal&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WakeSignal& operator=(WakeSignal&&) = delete;
  ~WakeSignal();
  int fd() const { return fd_; }
  void raise() const;
  void clear() const;

 private:
  explicit WakeSignal(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Every socket call of the LAN transport. Descriptors stay plain ints (they pass between
// threads and into the free functions above); errors carry the system's error number.
class Sockets {
 public:
  virtual ~Sockets() = default;

  // A TCP socket of `family` (AF_INET, AF_INET6) whose calls never wait.
  virtual std::expected<int, std::error_code> open_stream(int family) = 0;
  // Connects `fd` (from open_stream) to `peer`, waiting at most `timeout`; timed out is
  // ETIMEDOUT. The socket stays non-blocking.
  virtual std::error_code connect_within(int fd, const sockaddr* peer, std::chrono::milliseconds timeout) = 0;
  // A blocking listener bound to `address` (no address reuse).
  virtual std::expected<int, std::error_code> listen_on(const sockaddr* address, int backlog) = 0;
  // As accept_waiting above.
  virtual std::expected<std::optional<AcceptedSocket>, std::error_code> accept_waiting(int listener) = 0;

  // Blocking reads and writes end with EAGAIN once the time set here passed without progress.
  virtual std::error_code set_io_timeout(int fd, bool for_write, std::chrono::nanoseconds timeout) = 0;
  // One blocking read: 0 when the peer closed its end; EINTR is returned, not retried.
  virtual std::expected<std::size_t, std::error_code> receive(int fd, std::span<std::uint8_t> buffer) = 0;
  // One blocking write, never raising a signal for a closed peer; EINTR is returned.
  virtual std::expected<std::size_t, std::error_code> send(int fd, std::span<const std::uint8_t> bytes) = 0;
  // As receive_some, send_some and wait_readable above.
  virtual std::expected<std::optional<std::size_t>, std::error_code> receive_some(int fd, std::span<char> buffer) = 0;
  virtual std::expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes) = 0;
  virtual std::error_code wait_readable(std::span<SocketWatch> watches, std::chrono::milliseconds timeout) = 0;

  virtual std::error_code set_blocking(int fd, bool blocking) = 0;
  // Small writes leave at once.
  virtual std::error_code set_no_delay(int fd) = 0;
  // A second descriptor (close-on-exec) for the same connection.
  virtual std::expected<int, std::error_code> duplicate(int fd) = 0;
  // Ends both directions for every descriptor of the connection; a thread blocked in a
  // read or write of it returns.
  virtual void shut_down(int fd) = 0;
  // Closes this descriptor only (no shutdown: a duplicate keeps the connection).
  virtual void close(int fd) = 0;
  virtual std::expected<sockaddr_storage, std::error_code> peer_address(int fd) = 0;
  virtual std::expected<sockaddr_storage, std::error_code> local_address(int fd) = 0;
};

// The operating system's sockets; one for the whole process (it keeps no state).
Sockets& system_sockets();

}  // namespace tessmark::platform

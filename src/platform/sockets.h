// The TCP sockets the loopback servers need, kept out of the subsystems: a listener, accepted
// connections read and written without blocking, and waiting on many of them at once.
#pragma once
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

}  // namespace tessmark::platform

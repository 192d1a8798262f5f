// TCP sockets on Linux.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tessmark::platform {

namespace {

// Wraps TCP socket calls so that "nothing yet" is an ordinary result and real failures are error
// codes. The free functions serve non-blocking use: accept, receive and send return at once, and
// the wait functions poll until there is something to do. WakeSignal adds a descriptor that
// another thread can make readable to interrupt such a wait. SystemSockets offers the same
// operations through the Sockets interface, forwarding some to the free functions and adding calls
// that may block. Descriptors are plain ints, so whoever receives one has to close it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::pair<std::string, int> endpoint_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return {text, ntohs(address.sin_port)};
}

int poll_timeout(std::chrono::milliseconds timeout) {
  // A negative timeout becomes 0, since poll would take it as waiting forever. The upper bound of
  // 86,400,000 ms, one day, fits an int.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

std::error_code allow_address_reuse(int socket_fd) {
  int yes = 1;
  // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT.
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return last_error();
  return {};
}

std::expected<int, std::error_code> listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only this machine can connect. With port 0 the system picks a free port, which local_endpoint
  // can then report.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Must come before bind, which is where the option takes effect.
  if (std::error_code ec = allow_address_reuse(fd)) {
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Captured before close, which may overwrite errno.
    const std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return fd;
}

std::expected<std::optional<AcceptedSocket>, std::error_code> accept_waiting(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // An accepted socket does not inherit non-blocking mode from its listener on Linux, so both
  // flags are asked for here.
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // A connection that broke before it was taken is simply not there.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO)
      return std::nullopt;
    return std::unexpected(last_error());
  }
  // Small writes go out at once instead of waiting to be merged. A failure is ignored, as the
  // connection works without it.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto [text, port] = endpoint_text(address);
  return AcceptedSocket{fd, std::move(text), port};
}

// No value means nothing has arrived yet, while 0 means the peer has finished sending. The buffer
// must not be empty, or 0 would lose that meaning.
std::expected<std::optional<std::size_t>, std::error_code> receive_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default. The count may be less than the size, so the caller
    // sends the rest later.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer counts as 0 bytes taken; wait_socket with for_write tells when to go on.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(last_error());
  }
}

bool wait_socket(int fd, bool for_write, std::chrono::milliseconds timeout) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, poll_timeout(timeout));
    if (n < 0 && errno == EINTR) continue;
    // Errors and hang-ups count as ready too, so true means that the next call will not block, not
    // that it will succeed.
    return n > 0;
  }
}

bool peer_still_there(int fd) {
  char byte = 0;
  // MSG_PEEK leaves the byte in the queue for the real read.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  // An orderly end of the peer's stream; a peer that has closed only its sending side is counted
  // as gone as well.
  if (n == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::error_code wait_readable(std::span<SocketWatch> watches, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(watches.size());
  for (const SocketWatch& watch : watches) polled.push_back({watch.fd, POLLIN, 0});
  int n = 0;
  do n = ::poll(polled.data(), polled.size(), poll_timeout(timeout));
  while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  // `polled` was filled in the order of `watches`, so equal indexes belong together. An error or
  // hang-up also sets `ready`, and the next read then reveals it.
  for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = polled[i].revents != 0;
  return {};
}

void close_socket(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Closing with unread input can make TCP send a reset, which may destroy an answer the peer has
// not read yet. So the sending side is ended first, and incoming bytes are discarded until the
// peer closes, the time runs out or `most` is reached.
void close_socket_after_answer(int fd, std::chrono::milliseconds timeout, std::size_t most) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t dropped = 0;
  char chunk[16384];
  // Tested before each read, so the total can pass `most` by less than one chunk: with 20000, two
  // full chunks drop 32768 bytes.
  while (dropped < most) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_socket(fd, false, left)) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::pair<std::string, int> local_endpoint(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Failure is reported as an empty address with port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {"", 0};
  return endpoint_text(address);
}

std::expected<WakeSignal, std::error_code> WakeSignal::open() {
  // Non-blocking, so clear() returns at once when nothing has been raised.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return WakeSignal(fd);
}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() const {
  // An eventfd takes 8-byte integers and adds them to its counter, which keeps it readable until
  // cleared.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() const {
  // One read resets the counter to zero, so several raises are answered by a single clear.
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

namespace {

socklen_t address_length(const sockaddr* address) {
  // Any family other than AF_INET is measured as IPv6, so callers must pass one of these two.
  return address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

class SystemSockets final : public Sockets {
 public:
  // The socket is non-blocking from the start, which connect_within needs in order to apply its
  // timeout.
  std::expected<int, std::error_code> open_stream(int family) override {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }

  std::error_code connect_within(int fd, const sockaddr* peer, std::chrono::milliseconds timeout) override {
    if (::connect(fd, peer, address_length(peer)) == 0) return {};
    int err = errno;
    // EINPROGRESS means the connection is still being made; any other error is final.
    if (err != EINPROGRESS) return std::error_code(err, std::generic_category());
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    // The attempt is not cancelled and the descriptor stays open, so the caller still has to close
    // it.
    if (ready == 0) return std::error_code(ETIMEDOUT, std::generic_category());
    socklen_t length = sizeof err;
    // Writable only means that the attempt has ended. SO_ERROR tells how, and 0 stands for
    // connected.
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    return err == 0 ? std::error_code{} : std::error_code(err, std::generic_category());
  }

  std::expected<int, std::error_code> listen_on(const sockaddr* address, int backlog) override {
    // Left in blocking mode, unlike the listener from listen_on_loopback; set_blocking can change
    // that.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    if (::bind(fd, address, address_length(address)) != 0 || ::listen(fd, backlog) != 0) {
      const std::error_code ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    return fd;
  }

  std::expected<std::optional<AcceptedSocket>, std::error_code> accept_waiting(int listener) override {
    // The qualified name reaches the free function; without it the call would find this member and
    // recurse.
    return platform::accept_waiting(listener);
  }

  std::error_code set_io_timeout(int fd, bool for_write, std::chrono::nanoseconds timeout) override {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // At least 1 ms, because a zero timeval would switch the timeout off.
    ms = std::clamp<decltype(ms)>(ms, 1, 4'294'967'295LL);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // 2500 ms become 2 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, for_write ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof tv) != 0) return last_error();
    return {};
  }

  std::expected<std::size_t, std::error_code> receive(int fd, std::span<std::uint8_t> buffer) override {
    // May block on a blocking socket. When the time set by set_io_timeout runs out, this ends with
    // EAGAIN, and an interrupted call is returned as an error rather than retried.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, std::error_code> send(int fd, std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }

  std::expected<std::optional<std::size_t>, std::error_code> receive_some(int fd, std::span<char> buffer) override {
    return platform::receive_some(fd, buffer);
  }
  std::expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes) override {
    return platform::send_some(fd, bytes);
  }
  std::error_code wait_readable(std::span<SocketWatch> watches, std::chrono::milliseconds timeout) override {
    return platform::wait_readable(watches, timeout);
  }

  std::error_code set_blocking(int fd, bool blocking) override {
    const int flags = ::fcntl(fd, F_GETFL);
    // The current flags are read first, so that only O_NONBLOCK changes.
    if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
      return last_error();
    return {};
  }

  std::error_code set_no_delay(int fd) override {
    int yes = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) return last_error();
    return {};
  }

  std::expected<int, std::error_code> duplicate(int fd) override {
    // Both descriptors refer to the same connection and each needs its own close, while shut_down
    // on one affects both.
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0) return std::unexpected(last_error());
    return second;
  }

  void shut_down(int fd) override { ::shutdown(fd, SHUT_RDWR); }
  void close(int fd) override { ::close(fd); }

  std::expected<sockaddr_storage, std::error_code> peer_address(int fd) override {
    // Large enough for an IPv4 or an IPv6 address; ss_family tells which one was filled in.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(last_error());
    return address;
  }

  std::expected<sockaddr_storage, std::error_code> local_address(int fd) override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(last_error());
    return address;
  }
};

}  // namespace

Sockets& system_sockets() {
  static SystemSockets sockets;
  return sockets;
}

}  // namespace tessmark::platform

// Socket side of the LAN transport: blocking sockets whose per-call time-outs are derived
// from one absolute deadline, so no call outlives it.
#include "lan_sync/net/connection.h"
#include "lan_sync/wire/failure_code.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

namespace tessmark::lan_sync {
namespace {

void record_failure(const LanConnection& conn, int error_number, bool closed) {
  if (conn.errors && !conn.peer.empty()) conn.errors->record(conn.label, conn.peer, error_number, closed);
}

}  // namespace

LanConnection::LanConnection(int fd, StopFlag stop_flag, std::chrono::milliseconds deadline_in)
    : stop(std::move(stop_flag)), deadline(SteadyClock::now() + deadline_in), fd_(fd) {}

LanConnection::LanConnection(LanConnection&& other) noexcept
    : label(std::move(other.label)),
      stop(std::move(other.stop)),
      frame_limit(other.frame_limit),
      deadline(other.deadline),
      errors(std::move(other.errors)),
      sockets(other.sockets),
      peer(std::move(other.peer)),
      fd_(std::exchange(other.fd_, -1)) {}

LanConnection& LanConnection::operator=(LanConnection&& other) noexcept {
  if (this != &other) {
    close();
    label = std::move(other.label);
    stop = std::move(other.stop);
    frame_limit = other.frame_limit;
    deadline = other.deadline;
    errors = std::move(other.errors);
    sockets = other.sockets;
    peer = std::move(other.peer);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LanConnection::close() {
  if (fd_ >= 0) sockets->close(fd_);
  fd_ = -1;
  stop.reset();
}

LanResult<LanConnection> lan_conn_open(int fd, StopFlag stop, std::chrono::milliseconds deadline,
                                       platform::Sockets& sockets) {
  std::error_code failed = sockets.set_blocking(fd, true);
  if (!failed) failed = sockets.set_no_delay(fd);
  if (failed) {
    sockets.close(fd);
    return lan_fail(lan_io_failure(failed.value()));
  }
  LanConnection conn(fd, std::move(stop), deadline);
  conn.sockets = &sockets;
  if (auto peer = sockets.peer_address(fd)) conn.peer = lan_address_text(reinterpret_cast<const sockaddr*>(&*peer));
  return conn;
}

LanResult<SteadyClock::duration> lan_conn_remaining(const LanConnection& conn) {
  if (conn.stop && conn.stop->load()) return lan_fail(LanFailure::kStopped);
  auto left = conn.deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return lan_fail(LanFailure::kTimeout);
  return left;
}

namespace {

// Moves `size` bytes through `step(offset, length)` (one receive or send) within the
// connection's deadline; `closed` is the code for a peer that ends the stream early.
template <class Step>
LanStatus transfer_all(LanConnection& conn, std::size_t size, bool for_write, LanFailure closed, Step step) {
  std::size_t done = 0;
  while (done < size) {
    SteadyClock::duration left;
    LAN_TRY_ASSIGN(left, lan_conn_remaining(conn));
    if (std::error_code failed = conn.sockets->set_io_timeout(conn.fd(), for_write, left))
      return lan_fail(lan_io_failure(failed.value()));
    std::expected<std::size_t, std::error_code> n = step(done, std::min(size - done, kMaxSocketChunk));
    if (!n && n.error().value() == EINTR) continue;
    if (n && *n == 0) {
      record_failure(conn, 0, true);
      return lan_fail(closed);
    }
    if (!n) {
      record_failure(conn, n.error().value(), false);
      return lan_fail(lan_io_failure(n.error().value()));
    }
    done += *n;
  }
  return {};
}

}  // namespace

LanStatus lan_conn_read_exact(LanConnection& conn, std::span<std::uint8_t> out) {
  return transfer_all(conn, out.size(), false, LanFailure::kTruncatedFrame, [&](std::size_t at, std::size_t want) {
    return conn.sockets->receive(conn.fd(), out.subspan(at, want));
  });
}

LanStatus lan_conn_write_all(LanConnection& conn, std::span<const std::uint8_t> bytes) {
  return transfer_all(conn, bytes.size(), true, LanFailure::kConnectionClosed, [&](std::size_t at, std::size_t want) {
    return conn.sockets->send(conn.fd(), bytes.subspan(at, want));
  });
}

LanError lan_io_failure(int error_number) {
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT) return LanFailure::kTimeout;
  return LanError(LanFailure::kIoFailed, std::strerror(error_number));
}

LanStatus lan_address_is_local(const sockaddr* address, bool check_port) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (check_port && in->sin_port == 0) return lan_fail(LanFailure::kAddressNotLocal);
    std::uint32_t ip = ntohl(in->sin_addr.s_addr);
    std::uint8_t a = ip >> 24, b = (ip >> 16) & 0xFF;
    if ((a >= 224 && a <= 239) || ip == 0 || ip == 0xFFFFFFFFu) return lan_fail(LanFailure::kAddressNotLocal);
    bool local = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a == 127 ||
                 (a == 169 && b == 254);
    if (!local) return lan_fail(LanFailure::kAddressNotLocal);
    return {};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (check_port && in6->sin6_port == 0) return lan_fail(LanFailure::kAddressNotLocal);
    const std::uint8_t* b = in6->sin6_addr.s6_addr;
    static const std::uint8_t kZero[16] = {};
    static const std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kZero, 16) == 0 || b[0] == 0xFF) return lan_fail(LanFailure::kAddressNotLocal);
    bool local = (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
                 std::memcmp(b, kLoopback, 16) == 0;
    if (!local) return lan_fail(LanFailure::kAddressNotLocal);
    return {};
  }
  return lan_fail(LanFailure::kAddressNotLocal);
}

std::string lan_address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

void ConnectionErrorLog::record(const std::string& label, const std::string& peer, int error_number, bool closed) {
  ConnectionErrorEntry entry;
  entry.label = label;
  entry.peer = peer;
  entry.error = closed ? "connection closed" : std::strerror(error_number);
  if (closed) entry.kind = "closed";
  else if (error_number == EACCES || error_number == EPERM) entry.kind = "permission";
  else if (error_number == ECONNREFUSED) entry.kind = "refused";
  else if (error_number == ECONNRESET || error_number == ECONNABORTED || error_number == EPIPE) entry.kind = "reset";
  else if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT) entry.kind = "timeout";
  else entry.kind = "unreachable";
  entry.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > 24) entries_.pop_front();
}

std::vector<ConnectionErrorEntry> ConnectionErrorLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

LanStatus lan_client_send_request(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                  const Request& request) {
  LAN_TRY(lan_conn_remaining(conn));
  SealedFrame frame;
  LAN_TRY_ASSIGN(frame, request_serialize(keys, id, request));
  if (frame.body_length > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  auto header = lan_frame_seal_header(keys, Direction::kRequest, id, frame.nonce, frame.body_length);
  LAN_TRY(lan_conn_write_all(conn, header));
  return lan_conn_write_all(conn, frame.body);
}

LanResult<Response> lan_client_read_response(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id) {
  FrameHeader header{};
  LAN_TRY(lan_conn_read_exact(conn, header));
  VerifiedHeader verified;
  LAN_TRY_ASSIGN(verified, lan_frame_verify_header(keys, Direction::kResponse, header, id));
  if (verified.body_length > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  FrameBytes body(static_cast<std::size_t>(verified.body_length));
  LAN_TRY(lan_conn_read_exact(conn, body));
  Response response;
  LAN_TRY_ASSIGN(response, lan_client_open_response(keys, verified, std::move(body)));
  LAN_TRY(lan_conn_remaining(conn));
  return response;
}

LanStatus response_serialize(LanConnection& conn, const LanSessionKeys& keys, const VerifiedHeader& request_header,
                             const Response& response) {
  LAN_TRY(lan_conn_remaining(conn));
  SealedFrame frame;
  LAN_TRY_ASSIGN(frame, response_seal(keys, request_header.request_id, response));
  if (frame.body_length > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  auto header = lan_frame_seal_header(keys, Direction::kResponse, frame.request_id, frame.nonce, frame.body_length);
  LAN_TRY(lan_conn_write_all(conn, header));
  return lan_conn_write_all(conn, frame.body);
}

namespace {

// The connected socket, or the connect's errno in `err`.
LanResult<int> connect_once(const sockaddr* peer, std::chrono::milliseconds timeout, const std::string& label,
                            ConnectionErrorLog* errors, platform::Sockets& sockets, int& err) {
  auto opened = sockets.open_stream(peer->sa_family);
  err = 0;
  if (!opened) {
    err = opened.error().value();
    return lan_fail(LanFailure::kPeerUnreachable, std::string(std::strerror(err)));
  }
  const int fd = *opened;
  err = sockets.connect_within(fd, peer, timeout).value();
  if (err != 0) {
    sockets.close(fd);
    if (errors) errors->record(label, lan_address_text(peer), err, false);
    return lan_fail(LanFailure::kPeerUnreachable, std::string(std::strerror(err)));
  }
  return fd;
}

}  // namespace

LanResult<int> lan_connect_with_timeout(const sockaddr* peer, std::chrono::milliseconds timeout,
                                        const std::string& label, ConnectionErrorLog* errors,
                                        platform::Sockets& sockets) {
  int err = 0;
  return connect_once(peer, timeout, label, errors, sockets, err);
}

namespace {

// A request whose repeat could act twice (a rule, a file write, a join, a leave) goes once.
template <class R>
constexpr bool kSentOnce = std::is_same_v<R, SetSendingRule> || std::is_same_v<R, FileWrite> ||
                           std::is_same_v<R, Join> || std::is_same_v<R, ResumeJoin> ||
                           std::is_same_v<R, JoinApproved> || std::is_same_v<R, Leave>;

std::size_t attempts_for(const Request& request) {
  return std::visit([]<class R>(const R&) -> std::size_t { return kSentOnce<R> ? 1 : 3; }, request);
}


LanResult<Response> one_attempt(const sockaddr* peer, const Key32& secret, const Request& request,
                                const ExchangeOptions& options, const std::string& label, int& connect_error) {
  LAN_TRY(lan_address_is_local(peer));
  int fd;
  LAN_TRY_ASSIGN(fd, connect_once(peer, options.connect_timeout, label, options.errors.get(), *options.sockets,
                                  connect_error));
  LanConnection conn;
  LAN_TRY_ASSIGN(conn, lan_conn_open(fd, options.stop, options.deadline, *options.sockets));
  conn.label = label;
  conn.frame_limit = options.frame_limit;
  conn.errors = options.errors;
  Greeting greeting{};
  LAN_TRY(lan_conn_read_exact(conn, greeting));
  LanSessionKeys keys;
  LAN_TRY_ASSIGN(keys, lan_client_check_greeting(secret, greeting));
  RequestId id{};
  if (!random_bytes(id)) return lan_fail(LanFailure::kRandomFailed);
  LAN_TRY(lan_client_send_request(conn, keys, id, request));
  return lan_client_read_response(conn, keys, id);
}

}  // namespace

LanResult<Response> lan_request_exchange(const sockaddr* peer, const Key32& group_secret, const Request& request,
                                         const ExchangeOptions& options) {
  const bool joining = std::holds_alternative<Join>(request) || std::holds_alternative<ResumeJoin>(request) ||
                       std::holds_alternative<JoinApproved>(request);
  const std::string label = joining ? "join_group" : "sync_connect";
  const std::size_t attempts = attempts_for(request);
  LanError last;
  if (options.failure) *options.failure = ExchangeFailure::kNone;
  for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
    int connect_error = 0;
    auto response = one_attempt(peer, group_secret, request, options, label, connect_error);
    if (response) return response;
    last = response.error();
    if (options.failure)
      *options.failure = connect_error == ECONNREFUSED ? ExchangeFailure::kRefused : ExchangeFailure::kOther;
    if (attempt == attempts || !lan_failure_broke_connection(last.code)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return lan_fail(last);
}

}  // namespace tessmark::lan_sync

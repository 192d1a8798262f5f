// One LAN transport connection over a TCP socket: deadline-bounded byte I/O, the local
// address rule, the connection-error log, and the client end of one exchange.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/frame.h"
#include "lan_sync/wire/messages.h"
#include "platform/sockets.h"

namespace tessmark::lan_sync {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kSyncDeadline{10'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// What one receive or send may move: a whole file chunk in one call when the socket has it.
inline constexpr std::size_t kMaxSocketChunk = 1'048'576;

// Owns its socket; closing (or destroying) it closes the socket and drops the stop flag.
class LanConnection {
 public:
  LanConnection() = default;
  LanConnection(int fd, StopFlag stop, std::chrono::milliseconds deadline);
  ~LanConnection() { close(); }
  LanConnection(LanConnection&& other) noexcept;
  LanConnection& operator=(LanConnection&& other) noexcept;
  LanConnection(const LanConnection&) = delete;
  LanConnection& operator=(const LanConnection&) = delete;

  void close();
  int fd() const { return fd_; }

  std::string label = "sync_exchange";
  StopFlag stop;
  std::uint64_t frame_limit = kSyncFrameLimit;
  SteadyClock::time_point deadline;
  std::shared_ptr<ConnectionErrorLog> errors;  // null: failures are not logged
  platform::Sockets* sockets = &platform::system_sockets();  // what reads, writes and closes the socket
  // Taken when the connection opens: a reset socket no longer knows its peer.
  std::string peer;

 private:
  int fd_ = -1;
};

// Blocking mode and no-delay on; label "sync_exchange", 72 MiB limit, deadline from now.
// On failure the socket is closed.
LanResult<LanConnection> lan_conn_open(int fd, StopFlag stop, std::chrono::milliseconds deadline = kSyncDeadline,
                                       platform::Sockets& sockets = platform::system_sockets());
// "SYNC_STOPPED" when the flag is raised, "SYNC_TIMEOUT" at or past the deadline.
LanResult<SteadyClock::duration> lan_conn_remaining(const LanConnection& conn);
LanStatus lan_conn_read_exact(LanConnection& conn, std::span<std::uint8_t> out);
LanStatus lan_conn_write_all(LanConnection& conn, std::span<const std::uint8_t> bytes);

// Would-block and timed-out: "SYNC_TIMEOUT"; everything else "SYNC_IO_FAILED: " + text.
LanError lan_io_failure(int error_number);

// Private, link-local and loopback addresses only; IPv4 written in IPv6 form is not local.
// `check_port` refuses port 0 (the client's rule; the listener ignores ports).
LanStatus lan_address_is_local(const sockaddr* address, bool check_port = true);
std::string lan_address_text(const sockaddr* address);

// Client end of one exchange on an open connection whose greeting was checked.
LanStatus lan_client_send_request(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                  const Request& request);
LanResult<Response> lan_client_read_response(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id);
// Server end: seals the response for the request's id and writes header and body.
LanStatus response_serialize(LanConnection& conn, const LanSessionKeys& keys, const VerifiedHeader& request_header,
                             const Response& response);

// A non-blocking connect bounded by `timeout` (poll); the socket is left non-blocking.
// A failure is logged under `label` when a log is given: "SYNC_PEER_UNREACHABLE: <text>".
LanResult<int> lan_connect_with_timeout(const sockaddr* peer, std::chrono::milliseconds timeout,
                                        const std::string& label, ConnectionErrorLog* errors,
                                        platform::Sockets& sockets = platform::system_sockets());

// How an exchange's last attempt failed, for callers that must tell a peer whose program
// is gone (its machine refuses the connection at once) from one that is out of reach for
// now (no answer, no route), which may come back.
enum class ExchangeFailure : std::uint8_t { kNone = 0, kRefused = 1, kOther = 2 };

struct ExchangeOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds deadline = kSyncDeadline;
  std::uint64_t frame_limit = kSyncFrameLimit;
  StopFlag stop;
  std::shared_ptr<ConnectionErrorLog> errors;
  ExchangeFailure* failure = nullptr;  // when given: set on every exchange
  platform::Sockets* sockets = &platform::system_sockets();
};
// Connect, check the greeting, send one request, read its response; up to three attempts
// for the kinds that may repeat, after closed or truncated connections and I/O failures.
LanResult<Response> lan_request_exchange(const sockaddr* peer, const Key32& group_secret, const Request& request,
                                         const ExchangeOptions& options = {});

}  // namespace tessmark::lan_sync

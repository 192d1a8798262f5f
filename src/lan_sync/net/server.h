// The server end of the sync channel: a listener thread that accepts peers from local
// addresses, greets them and reads their request frames, and up to 24 "tessmark-lan-peer"
// threads, kept while it runs, that each handle one complete frame at a time and answer (one
// exchange per connection).
#pragma once
#include <functional>
#include <string>
#include <thread>

#include "lan_sync/net/connection.h"

namespace tessmark::lan_sync {

// Called from several connection threads at once; must not throw across (a throw ends
// only that connection).
using RequestHandler = std::function<Response(Request)>;
// The same, told the address the request came from ("a.b.c.d:port" or "[v6]:port").
using AddressedRequestHandler = std::function<Response(Request, const std::string& peer_address)>;

struct LanListenerOptions {
  // From the accept to the whole request frame, and on to the last byte of the answer.
  std::chrono::milliseconds connection_deadline = kSyncDeadline;
  std::uint64_t frame_limit = kSyncFrameLimit;
  // Connections being handled at once (each by one of the listener's threads).
  std::size_t max_connections = 24;
  // Connections still sending their frame, per peer host and in all; past either, the
  // oldest of them (from that host when it is the one full) is closed for the new one.
  std::size_t waiting_per_address = 32;
  std::size_t most_waiting = 256;
  // Request bodies of all connections together, arrived or being handled; a body of more
  // than 64 KiB waits for room (its peer's sending stalls) rather than pass it.
  std::size_t body_memory_limit = 2 * kSyncFrameLimit;
  // Diagnostics seam: the outcome of every served connection ("" on success). Nothing is
  // sent to the peer either way.
  std::function<void(const std::string& code)> on_connection_end;
  std::shared_ptr<ConnectionErrorLog> errors;  // null: connection failures are not logged
  platform::Sockets* sockets = &platform::system_sockets();  // of the accepted connections
};

// The handler the group start gives the listener: the hub's answer, or for a failure a
// Response carrying the code ("SYNC_LOCAL_DATA_ERROR" for a text that is not one) with
// empty defaults. Never fails; a throw from the hub counts as a failure.
RequestHandler lan_sync_request_handler(std::function<LanResult<Response>(Request)> hub);

// The recovery server's answer rule: apply the received message, then answer the current
// group view; a failed apply is the result and gets no answer.
template <class View, class Accept, class Build>
LanResult<View> group_recovery_answer(Accept&& accept_message, Build&& build_view) {
  if (LanStatus accepted = accept_message(); !accepted) return std::unexpected(accepted.error());
  return build_view();
}

// A listening TCP socket (backlog 128); "SYNC_LISTEN_FAILED" when it cannot be made.
LanResult<int> lan_open_listener(const std::string& bind_address = "0.0.0.0", std::uint16_t port = 0);
LanResult<std::uint16_t> lan_listener_port(int listen_fd);

// Runs the listener on the calling thread until the stop flag is raised or accepting fails;
// returns only after every connection thread it started has ended. Closes the socket.
void lan_transport_listener(int listen_fd, StopFlag stop, RequestHandler handler, Key32 group_secret,
                            LanListenerOptions options = {});
void lan_transport_listener(int listen_fd, StopFlag stop, AddressedRequestHandler handler, Key32 group_secret,
                            LanListenerOptions options = {});

// Serves one accepted connection (greeting, request, handler, response) and returns the
// failure. Owns and closes the socket.
LanStatus lan_serve_connection(int fd, const StopFlag& stop, const RequestHandler& handler,
                               const Key32& group_secret, const LanListenerOptions& options);

}  // namespace tessmark::lan_sync

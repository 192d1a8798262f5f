// The two ends of one recovery conversation, the parallel probes, and the liveness check
// of a host over the sync transport.
#include <sys/socket.h>

#include <thread>

#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/sockets.h"

namespace tessmark::lan_sync {
namespace {

// Both ends pass their socket through here, so the 2,000 ms deadline and the 262,144 frame limit
// hold for the asking and the answering side alike. The descriptor belongs to the connection from
// this call on; neither caller closes it afterwards, even when opening fails.
LanResult<LanConnection> open_channel(int fd, const StopFlag& stop) {
  LanConnection conn;
  LAN_TRY_ASSIGN(conn, lan_conn_open(fd, stop, kRecoveryDeadline));
  conn.label = std::string(kRecoveryConnectionLabel);
  conn.frame_limit = kRecoveryFrameLimit;
  return conn;
}

// One attempt at one address. The answering end speaks first: its greeting is read and checked
// against the group secret before this device's view, which may carry the invitation link, is
// sent. Any failing step ends the attempt with an error, which the caller treats as no answer.
LanResult<ProbeAnswer> ask_once(const std::string& address_text, const std::string& target, const View& own_view,
                                const StopFlag& cancel, const Key32& group_secret) {
  const View copy = own_view;
  sockaddr_storage address{};
  LAN_TRY_ASSIGN(address, parse_socket_address(address_text));
  const auto* peer = reinterpret_cast<const sockaddr*>(&address);
  // Checked before a socket is opened, so a candidate address outside the local network is not
  // even dialled.
  LAN_TRY(lan_address_is_local(peer));
  auto fd = lan_connect_with_timeout(peer, kRecoveryConnectTimeout, std::string(kRecoveryConnectionLabel), nullptr);
  if (!fd) return lan_fail(LanFailure::kRecoveryUnreachable);
  LanConnection conn;
  LAN_TRY_ASSIGN(conn, open_channel(*fd, cancel));
  Greeting greeting{};
  LAN_TRY(lan_conn_read_exact(conn, greeting));
  Key32 channel = recovery_channel_secret(group_secret);
  auto keys = lan_client_check_greeting(channel, greeting);
  // Wiped before the result is looked at, so the refused greeting and the accepted one both leave
  // no channel secret behind.
  secure_zero(channel);
  if (!keys) return std::unexpected(keys.error());
  // The read below expects this same id, which ties the answer to this request.
  RequestId id{};
  if (!random_bytes(id)) return lan_fail(LanFailure::kRandomFailed);
  LAN_TRY(recovery_message_serialize(conn, *keys, Direction::kRequest, id, RecoveryMessage{target, copy}));
  std::pair<RequestId, RecoveryMessage> answer;
  LAN_TRY_ASSIGN(answer, recovery_message_read(conn, *keys, Direction::kResponse, id));
  LAN_TRY(recovery_message_validate(answer.second.view));
  // The roles must come back reversed. When A asks B, the answer has to name A as its target and B
  // as the member it describes, within the same group; otherwise another member's answer could be
  // filed under the wrong device.
  if (answer.second.target != own_view.member.device_id || answer.second.view.member.device_id != target ||
      answer.second.view.group != own_view.group)
    return lan_fail(LanFailure::kAuthFailed);
  // The address handed back is the one that was dialled, not one the answer claims; the caller
  // files the view with it as the source.
  return ProbeAnswer{std::move(answer.second.view), address};
}

}  // namespace

// Tries the addresses one after the other and stops at the first acceptable answer. The limit of
// two matters because recovery_probe_peers joins all its threads, so one slow member holds up the
// whole pass.
std::optional<ProbeAnswer> group_recovery_request(const std::vector<std::string>& addresses, const std::string& target,
                                                  const View& own_view, const StopFlag& cancel,
                                                  const Key32& group_secret) {
  for (std::size_t i = 0; i < addresses.size() && i < 2; ++i) {
    if (cancel && cancel->load()) return std::nullopt;
    // A failed attempt is dropped without a word: its text may not be shown anywhere.
    if (auto answer = ask_once(addresses[i], target, own_view, cancel, group_secret)) return std::move(*answer);
  }
  return std::nullopt;
}

// Each thread writes only the slot of its own index, so the slots need no lock and the answers
// keep candidate order whichever thread finishes first. The lambda captures the arguments by
// reference, which holds only because the threads are joined before this function returns.
std::vector<ProbeAnswer> recovery_probe_peers(const std::vector<std::pair<std::string, std::vector<std::string>>>& candidates,
                                              const View& own_view, const StopFlag& cancel, const Key32& group_secret) {
  const std::size_t n = std::min<std::size_t>(candidates.size(), 8);
  std::vector<std::optional<ProbeAnswer>> slots(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    // An exception leaving this loop would destroy threads that are still joinable, and that
    // terminates the process. Catching it leaves the slot empty.
    try {
      threads.emplace_back([&, i] {
        slots[i] = group_recovery_request(candidates[i].second, candidates[i].first, own_view, cancel, group_secret);
      });
    } catch (...) {
      // A probe that cannot start counts as a member that did not answer.
    }
  }
  // The slots may be read only after this point.
  for (std::thread& t : threads) t.join();
  std::vector<ProbeAnswer> answers;
  for (auto& slot : slots)
    if (slot) answers.push_back(std::move(*slot));
  return answers;
}

LanStatus lan_recovery_exchange(const sockaddr* address, const Key32& group_secret, const std::string& local_peer,
                                const StopFlag& stop) {
  LAN_TRY(lan_address_is_local(address));
  ExchangeOptions options;
  options.connect_timeout = kRecoveryConnectTimeout;
  options.deadline = kRecoveryDeadline;
  options.frame_limit = kRecoveryFrameLimit;
  options.stop = stop;
  auto response = lan_request_exchange(address, group_secret, Request{Heartbeat{local_peer}}, options);
  if (!response) {
    const LanFailure code = response.error().code;
    // An expired session still proves that a host answered. Pass::join asks before it has joined,
    // so having no session there is no obstacle.
    if (code == LanFailure::kSessionExpired) return {};
    // Codes that say nothing more than "no usable answer" become the one recovery code; other
    // errors keep their own.
    if (code == LanFailure::kPeerUnreachable || code == LanFailure::kUnknownError || code == LanFailure::kNoCode)
      return lan_fail(LanFailure::kRecoveryUnreachable);
    return lan_fail(response.error());
  }
  if (!response->error || response->error->is(LanFailure::kSessionExpired)) return {};
  return lan_fail(LanFailure::kRecoveryUnreachable);
}

// The body is a lambda so that each early return still reaches the close at the end. Nothing is
// sent back to explain a refusal: the asker only sees its read fail.
void group_recovery_serve_connection(const RecoveryServeHooks& hooks, int fd, const StopFlag& stop) {
  [&] {
    auto room = hooks.room();
    if (!room) return;
    auto secret = parse_recovery_secret_hex(room->secret);
    if (!secret) return;
    const auto address = platform::system_sockets().peer_address(fd);
    if (!address) return;
    const sockaddr_storage peer = *address;
    if (!lan_address_is_local(reinterpret_cast<const sockaddr*>(&peer), false)) return;
    auto conn = open_channel(fd, stop);
    fd = -1;  // the connection owns it now
    if (!conn) return;
    Key32 channel = recovery_channel_secret(*secret);
    // This parsed copy serves only to derive the channel secret, so it is wiped before the first
    // byte is written.
    secure_zero(*secret);
    // Drawn anew for each connection and mixed into the session keys, so two connections within
    // one group do not share keys.
    Key32 nonce{};
    if (!random_bytes(nonce)) return;
    const LanSessionKeys keys = lan_derive_session_keys(channel, nonce);
    secure_zero(channel);
    const Greeting greeting = lan_server_greeting(keys);
    if (!lan_conn_write_all(*conn, greeting)) return;
    // The answering end cannot know the id in advance; it takes the one that arrives and repeats
    // it in the response.
    auto request = recovery_message_read(*conn, keys, Direction::kRequest, std::nullopt);
    if (!request) return;
    auto& [id, message] = *request;
    if (!recovery_message_validate(message.view)) return;
    if (stop && stop->load()) return;
    // This device's view is built only now that the request has verified, so a stranger's
    // connection costs no lock work; it is fixed before the request is filed, so the answer
    // shows the state from before it.
    auto own = hooks.local_view();
    if (!own) return;
    // Refuses a request meant for another device, one from another group, and one that names this
    // device as its own sender, as when a device reaches itself through a listed address.
    if (message.target != own->member.device_id || message.view.group != own->group ||
        message.view.member.device_id == own->member.device_id)
      return;
    // Copied out now because the next statement moves the view away, and the answer still needs
    // the asker's id as its target.
    const std::string asker = message.view.member.device_id;
    if (!hooks.accept(std::move(message.view), reinterpret_cast<const sockaddr*>(&peer))) return;
    (void)recovery_message_serialize(*conn, keys, Direction::kResponse, id, RecoveryMessage{asker, std::move(*own)});
  }();
  // Still set only when the lambda returned before the connection took the socket over.
  if (fd >= 0) platform::system_sockets().close(fd);
}

}  // namespace tessmark::lan_sync

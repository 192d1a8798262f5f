// The two pairing sessions: the invited device's answer to one accepted connection, and
// the inviting device's run from connect to grant.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lan_sync/lan_sync.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/sockets.h"

namespace tessmark::lan_sync {
namespace {

// Drives both ends of a pairing. The inviting run connects, shakes hands and repeats its offer
// until the far user has accepted and its own user has confirmed, then grants the group link; the
// invited session answers each message, joins the group and reports its new peer id. Users'
// decisions and expiry reach both as phases in an invitation table, and both recheck trust against
// the generation noted early on. Message numbers start at 0 on each side and must advance
// together. The connection registry lets a stop end a blocked session.
void zero_text(std::string& text) {
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// The code passes through the sanitizer, so an error text with a description behind its code goes
// out as "SYNC_PAIR_FAILED".
ServerMessage failed(std::string code) { return {ServerMessageKind::kFailed, sanitize_remote_error_code(code), {}}; }

// State of one accepted connection. n numbers the message being answered, trust_generation is the
// snapshot later checks compare with, and registered says that this session put the invitation in
// the table, which decides whether a failure must be recorded there.
struct HostSession {
  const PairingHostContext& context;
  LanConnection conn;
  HandshakeResult hs;
  std::uint64_t trust_generation = 0;
  sockaddr_storage peer{};
  std::uint64_t n = 0;
  bool registered = false;

  LanStatus answer(const ServerMessage& message) {
    return pairing_write_server_message(conn, hs.keys, pairing_request_id(n), message);
  }

  // Ok: the conversation goes on (waiting, accepted); an error or `done` ends it.
  LanStatus on_offer(const Offer& offer, bool& done) {
    LAN_TRY(validate_pairing_offer(offer));
    // Offers repeat while the users decide, so only the first one inserts the invitation. After
    // that, each offer refreshes the entry and reads its phase back.
    if (!registered) {
      LanStatus inserted;
      if (context.device_busy && context.device_busy()) inserted = lan_fail(LanFailure::kPairDeviceBusy);
      else inserted = invitation_table_insert(*context.invitations, hs.invitation_id, hs.inviting_id, offer.name,
                                              "incoming", "pending");
      // The peer is told why, and the session ends without an entry: registered stays false, so
      // pairing_host_session has nothing to mark as interrupted.
      if (!inserted) {
        done = true;
        LAN_TRY(answer(failed(inserted.error().text())));
        return {};
      }
      registered = true;
    }
    std::string phase;
    LAN_TRY_ASSIGN(phase, invitation_table_update(*context.invitations, hs.invitation_id, offer, hs.code));
    // Pending keeps the peer asking and accepted invites its grant; the other phases end the
    // conversation, and one not named here is an error.
    if (phase == "pending") return answer({ServerMessageKind::kWaiting, {}, {}});
    if (phase == "accepted") return answer({ServerMessageKind::kAccepted, {}, {}});
    done = true;
    if (phase == "declined") return answer({ServerMessageKind::kDeclined, {}, {}});
    if (phase == "expired" || phase == "cancelled") return answer(failed(std::string(lan_failure_text(LanFailure::kPairExpired))));
    return lan_fail(LanFailure::kInvalidMessage);
  }

  LanStatus on_grant(ClientMessage& grant) {
    // A grant with no offer before it is refused, since no user can have accepted an invitation
    // that was not yet in the table.
    if (!registered) return lan_fail(LanFailure::kAuthFailed);
    const Offer& offer = *grant.offer;
    std::string room;
    // The secret in the link must hash to the room the offer names, so the group being joined is
    // the one that was offered.
    LAN_TRY_ASSIGN(room, room_identity(grant.invitation));
    if (room != offer.room_id) return lan_fail(LanFailure::kAuthFailed);
    // The claim asks for an accepted entry with this offer, and it must succeed before the join:
    // without the user's acceptance nothing below runs.
    LAN_TRY(invitation_claim(*context.invitations, hs.invitation_id, "accepted", offer));
    // Asked again although on_offer asked before: up to a minute may have passed, and the device
    // may have entered a group meanwhile.
    if (context.device_busy && context.device_busy()) return lan_fail(LanFailure::kPairDeviceBusy);
    InvitationLink granted;
    LAN_TRY_ASSIGN(granted, parse_invitation_link(grant.invitation));
    // The text is no longer needed once parsed. From here the secret lives in granted until the
    // new link is built, and then in link until the join returns.
    zero_text(grant.invitation);
    // Join where the inviting device really connected from, whatever host the link names.
    sockaddr_storage join_at = peer;
    // The port in peer belongs to the pairing connection, so it is replaced by the port from the
    // granted link. The family picks the layout to write through.
    if (join_at.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(join_at).sin_port = htons(granted.port());
    else reinterpret_cast<sockaddr_in6&>(join_at).sin6_port = htons(granted.port());
    std::string link = format_invitation_link(reinterpret_cast<const sockaddr*>(&join_at), granted.secret);
    secure_zero(granted.secret);
    // Lets the join ask, while it runs, whether the invitation and the trust still stand. The
    // object lives on this stack frame, so the join must not keep the callback after it returns.
    const InvitationStillConnecting still{context.invitations, hs.invitation_id, [this] {
                                            return trust_store_pairing_valid(*context.trust, hs.inviting_id,
                                                                             trust_generation);
                                          }};
    // Starts as a failure, so a context without a join function ends the same way as a join that
    // returned an empty peer id.
    LanResult<std::string> joined = lan_fail(LanFailure::kInvalidResponse);
    if (context.join) joined = context.join(link, offer, [&still] { return invitation_still_connecting(still); });
    zero_text(link);
    if (joined && joined->empty()) joined = lan_fail(LanFailure::kInvalidResponse);
    if (!joined) {
      // The cause is recorded first and then sent to the peer. If that answer goes out, the
      // session returns ok and no interruption is recorded on top.
      invitation_set_phase(*context.invitations, hs.invitation_id, "failed", joined.error().text(), std::nullopt);
      return answer(failed(lan_error_code_of(joined.error())));
    }
    std::optional<std::string> warning;
    // The group has been joined by now, so failing to remember the peer becomes a warning beside
    // "connected" and not an error. The device is unblocked only when it was remembered.
    if (auto remembered = context.trust->remember_peer(hs.inviting_id, offer.name, trust_generation); !remembered)
      warning = remembered.error().text();
    else if (context.unblock)
      context.unblock(hs.inviting_id, trust_generation);
    invitation_set_phase(*context.invitations, hs.invitation_id, "connected", warning, *joined);
    return answer({ServerMessageKind::kJoined, {}, *joined});
  }

  LanStatus run(int socket_fd) {
    // Read before any traffic, so that a change of trust during the conversation shows up in the
    // later checks.
    trust_generation = context.trust->generation();
    if (context.trust->local_identity() != context.listener_device_id) {
      // lan_conn_open hasn't been given the descriptor yet, so both early returns close it
      // themselves.
      platform::system_sockets().close(socket_fd);
      return lan_fail(LanFailure::kAuthFailed);
    }
    auto address = platform::system_sockets().peer_address(socket_fd);
    if (!address) {
      platform::system_sockets().close(socket_fd);
      return lan_fail(LanFailure::kPeerUnreachable);
    }
    peer = *address;
    LAN_TRY_ASSIGN(conn, lan_conn_open(socket_fd, context.stop, kPairHandshakeDeadline));
    LAN_TRY_ASSIGN(hs, pairing_handshake_invited(conn, context.listener_device_id, context.hello));
    conn.label = "invite_confirmation";
    // The 4 seconds of the handshake give way to 60 for everything that follows. The deadline is
    // set once and not renewed per message, so all waiting for the users has to fit into it.
    conn.deadline = SteadyClock::now() + kPairConfirmDeadline;
    // The loop ends only through a return. n advances after the answer has gone out, so the next
    // read expects the number the inviting side uses next.
    for (;; ++n) {
      ClientMessage message;
      LAN_TRY_ASSIGN(message, pairing_read_client_message(conn, hs.keys, pairing_request_id(n)));
      LAN_TRY(lan_conn_remaining(conn));
      if (!trust_store_pairing_valid(*context.trust, hs.inviting_id, trust_generation))
        return lan_fail(LanFailure::kPairExpired);
      switch (message.kind) {
        case ClientMessageKind::kOffer: {
          bool done = false;
          LAN_TRY(on_offer(*message.offer, done));
          if (done) return {};
          break;
        }
        case ClientMessageKind::kGrant: {
          // The result is held so that the link is also wiped when on_grant returned before it got
          // to wiping it.
          auto granted = on_grant(message);
          zero_text(message.invitation);
          return granted;
        }
        case ClientMessageKind::kCancel:
          // A cancel is a normal end: the entry, if there is one, is closed as cancelled and the
          // session returns ok.
          if (registered) invitation_end_unanswered(*context.invitations, hs.invitation_id, "cancelled", {});
          return {};
      }
    }
  }
};

}  // namespace

PairingConnections::~PairingConnections() {
  for (auto& [key, fd] : handles_) platform::system_sockets().close(fd);
}

// The registry gets a descriptor of its own, so it still means this socket after the session
// closes fd and the system reuses that number. The caller keeps fd whether this succeeds or fails.
LanStatus PairingConnections::register_socket(const std::string& key, int fd) {
  const auto second = platform::system_sockets().duplicate(fd);
  if (!second) return lan_fail(LanFailure::kPairFailed);
  std::lock_guard lock(mutex_);
  // The replaced handle must be closed before its slot is overwritten, or the descriptor would
  // leak.
  if (auto it = handles_.find(key); it != handles_.end()) platform::system_sockets().close(it->second);
  handles_[key] = *second;
  return {};
}

void PairingConnections::unregister(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = handles_.find(key); it != handles_.end()) {
    // A socket stays open until its last descriptor is closed, so a session that has closed its
    // own must also unregister. An unknown key is ignored.
    platform::system_sockets().close(it->second);
    handles_.erase(it);
  }
}

void PairingConnections::shutdown_all() {
  std::lock_guard lock(mutex_);
  // A shutdown acts on the connection and not on one descriptor, so it also wakes a read blocked
  // on the session's own handle. The entries stay in the map until they are unregistered.
  for (auto& [key, fd] : handles_) platform::system_sockets().shut_down(fd);
}

LanStatus pairing_host_session(const PairingHostContext& context, int socket_fd) {
  HostSession session{context, {}, {}};
  LanStatus outcome;
  // Registered before the session can block, so that a stop is able to reach it. Without a
  // registry the outcome keeps its default, which counts as ok.
  if (context.connections) outcome = context.connections->register_socket(context.connection_key, socket_fd);
  if (outcome) outcome = session.run(socket_fd);
  else platform::system_sockets().close(socket_fd);
  // Without this, an invitation inserted by a session that then failed would be left in the table
  // with nobody to finish it.
  if (!outcome && session.registered)
    invitation_end_unanswered(*context.invitations, session.hs.invitation_id, "interrupted", outcome.error().text());
  session.conn.close();
  if (context.connections) context.connections->unregister(context.connection_key);
  return outcome;
}

// ---------------------------------------------------------------- inviting side

LanResult<OfferAndLink> pairing_build_offer(const HostedGroupStatus& status) {
  if (status.state != "hosting") return lan_fail(LanFailure::kPairHostRequired);
  if (!status.invitation) return lan_fail(LanFailure::kNotRunning);
  OfferAndLink out;
  out.offer.room_id = room_identity(*status.invitation).value_or("");
  out.offer.name = status.device_name;
  out.offer.scope = status.scope;
  out.offer.members = status.peers;
  // Each result holds a copy of the link with the group secret. A caller that wants only the offer
  // wipes it at once, as InviteRun::run does.
  out.link = *status.invitation;
  return out;
}

namespace {

enum class ConnectKind { kTimeout, kRefused, kOther };

constexpr std::chrono::milliseconds kCancelGrace{2'000};

// On success the caller owns the descriptor; after a failed connect it is closed here. If no
// socket could be opened, kind is kOther and error_number keeps the caller's value.
LanResult<int> connect_within(const sockaddr_storage& address, std::chrono::milliseconds limit, ConnectKind& kind,
                              int& error_number) {
  const auto* peer = reinterpret_cast<const sockaddr*>(&address);
  platform::Sockets& sockets = platform::system_sockets();
  const auto opened = sockets.open_stream(peer->sa_family);
  kind = ConnectKind::kOther;
  if (!opened) return lan_fail(LanFailure::kConnectFailed);
  const int fd = *opened;
  const int err = sockets.connect_within(fd, peer, limit).value();
  error_number = err;
  if (err != 0) {
    sockets.close(fd);
    kind = err == ETIMEDOUT ? ConnectKind::kTimeout : err == ECONNREFUSED ? ConnectKind::kRefused : ConnectKind::kOther;
    return lan_fail(LanFailure::kConnectFailed);
  }
  return fd;
}

// State of one inviting run. handshaken says that hs holds keys, without which no message can be
// sealed, and n is the number of the next exchange.
struct InviteRun {
  const InviteJob& job;
  LanConnection conn;
  HandshakeResult hs;
  std::uint64_t trust_generation = 0;
  std::uint64_t n = 0;
  bool handshaken = false;

  bool trust_valid() const { return trust_store_pairing_valid(*job.trust, job.invited_device_id, trust_generation); }

  // The expiry is often seen just as the confirmation deadline passes; the far side still gets
  // the word, or it reads a cut connection where the invitation simply ended.
  void send_cancel() {
    if (!handshaken) return;
    // Extends the deadline but never shortens it: with 30 seconds left it stays, with none left it
    // becomes two seconds from now.
    conn.deadline = std::max(conn.deadline, SteadyClock::now() + kCancelGrace);
    (void)pairing_write_client_message(conn, hs.keys, pairing_request_id(n), {ClientMessageKind::kCancel, {}, {}});
  }

  LanResult<ServerMessage> exchange(const ClientMessage& message) {
    LAN_TRY(pairing_write_client_message(conn, hs.keys, pairing_request_id(n), message));
    auto answer = pairing_read_server_message(conn, hs.keys, pairing_request_id(n));
    // Advances even when the answer didn't arrive, so a cancel sent afterwards carries the number
    // the invited side expects after its answer. A failed write returns earlier and leaves n as it
    // was.
    ++n;
    return answer;
  }

  LanStatus connect() {
    if (job.stop && job.stop->load()) return lan_fail(LanFailure::kStopped);
    // Both flags start false for an empty list, so having no address isn't reported as a timeout.
    // A flag survives only if all failures were of its kind: one refusal and one timeout give
    // kInviteConnectFailed.
    bool all_timeout = !job.addresses.empty(), all_refused = !job.addresses.empty();
    int fd = -1;
    // Addresses are tried in order and the first that connects wins. Each may take the full
    // connect_timeout, so three silent ones cost about 4.5 seconds at the default of 1.5.
    for (const auto& address : job.addresses) {
      ConnectKind kind;
      int error_number = 0;
      auto connected = connect_within(address, job.connect_timeout, kind, error_number);
      if (connected) {
        fd = *connected;
        break;
      }
      if (job.errors)
        job.errors->record("invite_connect", lan_address_text(reinterpret_cast<const sockaddr*>(&address)),
                           error_number, false);
      all_timeout = all_timeout && kind == ConnectKind::kTimeout;
      all_refused = all_refused && kind == ConnectKind::kRefused;
    }
    if (fd < 0) {
      if (all_timeout) return lan_fail(LanFailure::kInviteConnectTimeout);
      if (all_refused) return lan_fail(LanFailure::kInviteConnectRefused);
      return lan_fail(LanFailure::kInviteConnectFailed);
    }
    if (job.connections) {
      // Done before the handshake, so that a stop can wake its reads. The descriptor isn't part of
      // conn yet, so the failing paths up to lan_conn_open close it directly.
      if (auto registered = job.connections->register_socket(job.invitation_id, fd); !registered) {
        platform::system_sockets().close(fd);
        return registered;
      }
    }
    trust_generation = job.trust->generation();
    if (job.trust->local_identity() != job.inviting_device_id) {
      platform::system_sockets().close(fd);
      return lan_fail(LanFailure::kAuthFailed);
    }
    LAN_TRY_ASSIGN(conn, lan_conn_open(fd, job.stop, kPairHandshakeDeadline));
    return {};
  }

  // Ends quietly (ok) on decline, cancel or expiry; a failure names its cause.
  LanStatus run() {
    LAN_TRY(connect());
    PeerIdBytes invited, invitation;
    LAN_TRY_ASSIGN(invited, parse_peer_id(job.invited_device_id));
    LAN_TRY_ASSIGN(invitation, parse_peer_id(job.invitation_id));
    LAN_TRY_ASSIGN(hs, pairing_handshake_inviting(conn, job.inviting_device_id, invited, invitation));
    handshaken = true;
    conn.label = "invite_confirmation";
    conn.deadline = SteadyClock::now() + kPairConfirmDeadline;
    // Fixes the room for the whole run. Only the room id is compared later, so the link is wiped
    // at once.
    OfferAndLink first;
    LAN_TRY_ASSIGN(first, pairing_build_offer(job.group_status()));
    zero_text(first.link);
    OfferAndLink granted;
    for (;;) {
      if (job.stop && job.stop->load()) return lan_fail(LanFailure::kStopped);
      if (!trust_valid()) return lan_fail(LanFailure::kPairExpired);
      // Built anew each round, so that changes to the name, scope or members reach the far side. A
      // different room id means the host has moved to another group, and the run ends.
      OfferAndLink fresh;
      LAN_TRY_ASSIGN(fresh, pairing_build_offer(job.group_status()));
      zero_text(fresh.link);
      if (fresh.offer.room_id != first.offer.room_id) return lan_fail(LanFailure::kPairExpired);
      std::string phase;
      LAN_TRY_ASSIGN(phase, invitation_table_update(*job.invitations, job.invitation_id, fresh.offer, hs.code));
      if (phase == "expired" || phase == "cancelled") {
        send_cancel();
        return {};
      }
      ServerMessage answer;
      LAN_TRY_ASSIGN(answer, exchange({ClientMessageKind::kOffer, {}, fresh.offer}));
      if (answer.kind == ServerMessageKind::kWaiting) {
        // The invited side answers without waiting for its user, so this pause sets the pace: at
        // 400 ms, 60 seconds allow about 150 offers at most.
        std::this_thread::sleep_for(job.offer_pause);
        continue;
      }
      if (answer.kind == ServerMessageKind::kAccepted) {
        if (!trust_valid()) return lan_fail(LanFailure::kPairExpired);
        // The far user accepted; the secret waits for this user's check of the code.
        if (!invitation_confirmed(*job.invitations, job.invitation_id)) {
          std::this_thread::sleep_for(job.offer_pause);
          continue;
        }
        // The group may have changed since the accepted offer was sent. The link leaves the loop
        // only if the offer is still equal; otherwise it is wiped and the next round sends the
        // changed offer.
        LAN_TRY_ASSIGN(granted, pairing_build_offer(job.group_status()));
        if (offer_eq(granted.offer, fresh.offer)) break;
        zero_text(granted.link);
        continue;
      }
      if (answer.kind == ServerMessageKind::kDeclined) {
        // Written here because returning ok keeps pairing_invite_session from recording a failure.
        invitation_set_phase(*job.invitations, job.invitation_id, "declined", {}, {});
        return {};
      }
      if (answer.kind == ServerMessageKind::kFailed) return lan_fail(LanError::parse(sanitize_remote_error_code(answer.code)));
      return lan_fail(LanFailure::kInvalidMessage);
    }
    auto result = grant(granted);
    zero_text(granted.link);
    return result;
  }

  LanStatus grant(OfferAndLink& granted) {
    // The claim comes before the secret is sent. If the entry is no longer pending, for example
    // because the user cancelled, the peer gets a cancel and the link stays here.
    if (!invitation_claim(*job.invitations, job.invitation_id, "pending", granted.offer)) {
      send_cancel();
      return {};
    }
    ServerMessage answer;
    LAN_TRY_ASSIGN(answer, exchange({ClientMessageKind::kGrant, granted.link, granted.offer}));
    if (answer.kind == ServerMessageKind::kFailed) {
      LanError refused = LanError::parse(sanitize_remote_error_code(answer.code));
      // The far device's failure to connect for the join is, seen from this side, a failed join,
      // so it gets the inviting side's code. Other refusals keep theirs.
      return lan_fail(refused.is(LanFailure::kJoinConnectFailed) ? LanError(LanFailure::kInviteJoinFailed) : refused);
    }
    if (answer.kind != ServerMessageKind::kJoined) return lan_fail(LanFailure::kInvalidMessage);
    LAN_TRY(parse_peer_id(answer.peer_id));
    // The new member's id must not be in the offered list already, or the invited device would be
    // bound to another member.
    for (const PeerInfo& member : granted.offer.members)
      if (member.id == answer.peer_id) return lan_fail(LanFailure::kInvalidPeer);
    // The join may have taken a while, so the stop flag, the phase and the trust are all checked
    // again before admit binds the member.
    if (job.stop && job.stop->load()) return lan_fail(LanFailure::kPairExpired);
    std::string phase;
    LAN_TRY_ASSIGN(phase, invitation_current_phase(*job.invitations, job.invitation_id));
    if (phase != "connecting" || !trust_valid()) return lan_fail(LanFailure::kPairExpired);
    if (!job.admit) return lan_fail(LanFailure::kNotRunning);
    LAN_TRY(job.admit(job.invited_device_id, answer.peer_id, granted.offer.room_id));
    std::string name;
    LAN_TRY_ASSIGN(name, invitation_device_name(*job.invitations, job.invitation_id));
    std::optional<std::string> warning;
    // admit has already succeeded, so a failure to remember the device is kept as a warning and
    // the pairing still ends as connected.
    if (auto remembered = job.trust->remember_peer(job.invited_device_id, name, trust_generation); !remembered)
      warning = remembered.error().text();
    else if (job.unblock)
      job.unblock(job.invited_device_id, trust_generation);
    invitation_set_phase(*job.invitations, job.invitation_id, "connected", warning, answer.peer_id);
    return {};
  }
};

}  // namespace

void pairing_invite_session(const InviteJob& job) {
  InviteRun run{job, {}, {}};
  auto outcome = run.run();
  // Read before anything below writes to the table, since it decides both the late cancel and the
  // stage code.
  auto phase = invitation_current_phase(*job.invitations, job.invitation_id);
  // An exchange cut by the deadline after the invitation ran out still ends with a cancel.
  if (!outcome && phase && (*phase == "expired" || *phase == "cancelled")) run.send_cancel();
  // Closing has to wait until the cancel is out. Unregistering then closes the second handle,
  // which would otherwise keep the socket open.
  run.conn.close();
  if (job.connections) job.connections->unregister(job.invitation_id);
  // An ok outcome needs no entry here: the run wrote connected or declined itself, and an expired
  // or cancelled invitation keeps its phase.
  if (outcome) return;
  // The phase reached picks the stage: sending means the handshake, connecting the join, anything
  // else the confirmation. lan_stage_error applies it to transport failures only, so a lapsed
  // trust check still shows its own code.
  LanFailure stage = LanFailure::kInviteConfirmationInterrupted;
  if (phase && *phase == "connecting") stage = LanFailure::kInviteJoinFailed;
  else if (phase && *phase == "sending") stage = LanFailure::kInviteHandshakeFailed;
  invitation_set_phase(*job.invitations, job.invitation_id, "failed", lan_stage_error(stage, outcome.error()).text(), {});
}

}  // namespace tessmark::lan_sync

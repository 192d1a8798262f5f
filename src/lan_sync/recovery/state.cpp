// The shared recovery state: which room counts, the view this device presents, filing a
// member's view into the stored room, and adopting a host's term.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"

namespace tessmark::lan_sync {
namespace {

bool is_blocked(const GroupRecoveryRecord& record, const std::string& device_id) {
  return std::find(record.blocked.begin(), record.blocked.end(), device_id) != record.blocked.end();
}

// A missing link and one that can't be read both count as not being in the room.
bool in_room_of(const std::optional<std::string>& link, const std::string& group) {
  if (!link) return false;
  auto room = room_identity(*link);
  return room && *room == group;
}

// The IP of `source` with `port`, as a socket address text.
std::string with_port(const sockaddr* source, std::uint16_t port) {
  // The address is copied into a properly typed local before its fields are touched. Anything but
  // AF_INET is treated as IPv6, so callers must pass one of those two families.
  sockaddr_storage out{};
  if (source->sa_family == AF_INET) {
    sockaddr_in a{};
    std::memcpy(&a, source, sizeof a);
    a.sin_port = htons(port);
    std::memcpy(&out, &a, sizeof a);
  } else {
    sockaddr_in6 a{};
    std::memcpy(&a, source, sizeof a);
    a.sin6_port = htons(port);
    a.sin6_flowinfo = 0;
    a.sin6_scope_id = 0;
    std::memcpy(&out, &a, sizeof a);
  }
  return lan_address_text(reinterpret_cast<const sockaddr*>(&out));
}

// Returns host byte order, which is what with_port expects before it applies htons.
std::uint16_t port_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

}  // namespace

// Only errors whose text contains SAVE or LOAD make the record unusable; others leave it in use.
// Renaming such codes would change this result. Takes no lock, so the caller holds `state.mutex`.
bool group_recovery_usable(const GroupRecoveryState& state) {
  if (!state.data_dir) return false;
  if (!state.auto_connect_error) return true;
  return state.auto_connect_error->find("SAVE") == std::string::npos &&
         state.auto_connect_error->find("LOAD") == std::string::npos;
}

// Until a group has been adopted in this state, the `startup` setting decides; after
// group_recovery_round sets `activated`, `enabled` does.
bool group_recovery_allowed(const GroupRecoveryState& state) {
  return !state.record.left && group_recovery_usable(state) &&
         (state.activated ? state.record.enabled : state.record.startup);
}

// Filters blocked members out of a copy; the stored record keeps them.
std::optional<Room> group_recovery_effective_room(const GroupRecoveryRecord& record) {
  if (!record.room) return std::nullopt;
  Room room = *record.room;
  std::erase_if(room.members, [&](const auto& entry) { return is_blocked(record, entry.first); });
  return room;
}

// Takes no lock and ignores `left`, which lets a manual rejoin match a group the user left.
// group_recovery_is_current adds both.
bool group_recovery_room_matches(const GroupRecoveryState& state, const std::string& group, std::uint64_t generation) {
  return state.generation == generation && state.data_dir && group_recovery_usable(state) && state.record.room &&
         room_id_from_secret_hex(state.record.room->secret) == group;
}

LanResult<View> group_recovery_build_view(const GroupRecoveryState& state, const LanSyncStatus& status,
                                          std::uint16_t port, bool enabled, std::int64_t now_ms) {
  const auto& record = state.record;
  if (!record.room) return lan_fail(LanFailure::kNotRunning);
  const Room& room = *record.room;
  View view;
  view.group = room_id_from_secret_hex(room.secret);
  // The session counts only if its invitation belongs to the stored room. Hosting some other room
  // therefore gives a view with neither term nor attachment.
  const bool in_room = !view.group.empty() && in_room_of(status.invitation, view.group);
  const bool hosting = in_room && status.state == "hosting";
  view.attached = in_room && status.state == "connected";
  // The address list is left empty because the receiver replaces it with the address the view came
  // from.
  view.member = Member{record.device_id, room.local_peer, status.device_name, {}};
  for (const auto& [id, member] : room.members)
    if (!is_blocked(record, id)) view.members.push_back(member);
  view.scope = room.scope;
  view.interval = room.interval;
  // Term and invitation are set together because validation refuses one without the other. Hosting
  // also rules out `attached`, so `following` can't be set alongside the term.
  if (hosting) {
    view.term = room.term;
    view.invitation = status.invitation;
    // `peers` includes this device: 3 peers means 2 connected. The empty case is tested first
    // because 0 - 1 would wrap to a huge unsigned number.
    view.connected_count = status.peers.empty() ? 0 : status.peers.size() - 1;
  }
  // A clock that reads earlier than the adoption still counts as within the 6 s.
  if (view.attached && state.connected_at && now_ms - *state.connected_at < kViewFreshMs) view.following = room.term;
  view.port = port;
  view.enabled = enabled;
  return view;
}

// Leaves out this device but not blocked members; pass a room from group_recovery_effective_room
// to exclude those too.
std::vector<std::pair<std::string, std::vector<std::string>>> group_recovery_other_members(
    const Room& room, const std::string& own_device_id) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [id, member] : room.members)
    if (id != own_device_id) out.emplace_back(id, member.addresses);
  return out;
}

// Returns nothing when recovery is off, the group was left or no room is stored. The generation in
// the snapshot lets later steps detect a changed record.
std::optional<RoomSnapshot> group_recovery_active_room(GroupRecoveryState& state) {
  std::lock_guard lock(state.mutex);
  if (!group_recovery_allowed(state)) return std::nullopt;
  auto room = group_recovery_effective_room(state.record);
  if (!room) return std::nullopt;
  return RoomSnapshot{std::move(*room), state.generation, state.record.blocked};
}

bool group_recovery_is_current(GroupRecoveryState& state, const std::string& room_id, std::uint64_t generation) {
  std::lock_guard lock(state.mutex);
  return !state.record.left && group_recovery_room_matches(state, room_id, generation);
}

// Without a new error the old one stays, except that "connected" clears it.
void group_recovery_set_state(GroupRecoveryState& state, const std::string& text,
                              const std::optional<std::string>& error) {
  std::lock_guard lock(state.mutex);
  state.repair_state = text;
  if (error) state.repair_error = error;
  else if (text == "connected") state.repair_error.reset();
}

// The view is taken by value because its addresses and link are rewritten before filing.
// `generation` is consulted only for manual calls.
LanStatus group_recovery_accept_message(GroupRecoveryState& state, View view, const sockaddr* source, bool manual,
                                        std::uint64_t generation, std::int64_t now_ms) {
  LAN_TRY(recovery_message_validate(view));
  LAN_TRY(lan_address_is_local(source, false));
  // The sender's own address claims are dropped. The IP is the one the message came from, and the
  // port is the view's, since the source port belongs to the connection and not to the listener.
  view.member.addresses = {with_port(source, view.port)};
  if (view.invitation) {
    InvitationLink link;
    LAN_TRY_ASSIGN(link, parse_invitation_link(*view.invitation));
    // The host is where the view came from; the link keeps its port and secret.
    auto rewritten = parse_socket_address(with_port(source, port_of(link.address)));
    if (!rewritten) return std::unexpected(rewritten.error());
    view.invitation = format_invitation_link(reinterpret_cast<const sockaddr*>(&*rewritten), link.secret);
  }
  // Parsing and rewriting are done before the lock; from here the checks, the save and the filing
  // happen as one step for other threads.
  std::lock_guard lock(state.mutex);
  if (manual && !group_recovery_room_matches(state, view.group, generation))
    return lan_fail(LanFailure::kAutoConnectDisabled);
  if (is_blocked(state.record, view.member.device_id) || view.member.device_id == state.record.device_id)
    return lan_fail(LanFailure::kAutoConnectUntrusted);
  // Edits go into a copy, so if the save fails, neither the edited room nor the view is filed by
  // this function.
  GroupRecoveryRecord next = state.record;
  if (!next.room || room_id_from_secret_hex(next.room->secret) != view.group) return lan_fail(LanFailure::kAuthFailed);
  if (next.left && !manual) return lan_fail(LanFailure::kAuthFailed);
  const Room before = *next.room;
  auto& members = next.room->members;
  std::vector<const Member*> candidates;
  for (const Member& m : view.members) candidates.push_back(&m);
  // The sender goes last so that its entry, with the address just observed, overwrites an older
  // listing of the same device. These pointers refer into `view`, which must not be moved until
  // the loop ends.
  candidates.push_back(&view.member);
  for (const Member* c : candidates) {
    if (is_blocked(next, c->device_id) || c->device_id == next.device_id) continue;
    // A full room takes no new devices but still refreshes those it has.
    if (members.size() >= kMaxRoomMembers && !members.contains(c->device_id)) continue;
    // A peer id belongs to one device. If another stored device already holds it, the newcomer is
    // dropped and the existing entry stays.
    const bool peer_taken = std::any_of(members.begin(), members.end(), [&](const auto& entry) {
      return entry.first != c->device_id && entry.second.peer_id == c->peer_id;
    });
    if (peer_taken) continue;
    members.insert_or_assign(c->device_id, *c);
  }
  // A repeated view that teaches nothing new causes no write of the record.
  if (!(*next.room == before)) LAN_TRY(group_recovery_save(state, next));
  // Copied out first because `view` is moved in the same call that needs the key. Each sender has
  // one filed view, the latest.
  const std::string sender = view.member.device_id;
  state.views.insert_or_assign(sender, ReceivedView{std::move(view), now_ms});
  return {};
}

// Adopts the host's term, scope and interval as given, without ranking the term against the stored
// one; choosing the view is the caller's part.
LanStatus group_recovery_round(GroupRecoveryState& state, const View& view, bool manual, std::uint64_t generation,
                               std::int64_t now_ms) {
  LAN_TRY(recovery_message_validate(view));
  if (!view.term) return lan_fail(LanFailure::kRecoveryInvalid);
  std::lock_guard lock(state.mutex);
  if (manual && !group_recovery_room_matches(state, view.group, generation))
    return lan_fail(LanFailure::kAutoConnectDisabled);
  if (is_blocked(state.record, view.member.device_id)) return lan_fail(LanFailure::kAutoConnectUntrusted);
  GroupRecoveryRecord next = state.record;
  if (!next.room || room_id_from_secret_hex(next.room->secret) != view.group) return lan_fail(LanFailure::kAuthFailed);
  if (next.left && !manual) return lan_fail(LanFailure::kAuthFailed);
  Room& room = *next.room;
  const bool changed = !(room.term == *view.term) || !sync_scope_eq(room.scope, view.scope) ||
                       room.interval != view.interval;
  room.term = *view.term;
  room.scope = view.scope;
  room.interval = view.interval;
  if (manual) next.left = false;
  // A manual call saves even when the room is unchanged, since `left` may just have been cleared.
  if (manual || changed) {
    LAN_TRY(group_recovery_save(state, next));
    // Invalidates earlier snapshots: going from 7 to 8 makes group_recovery_room_matches fail for
    // work still holding 7. It follows the save, so a failed save raises nothing here.
    if (manual) ++state.generation;
  }
  state.activated = true;
  // Starts the period in which group_recovery_build_view reports this term as `following`.
  state.connected_at = now_ms;
  state.repair_state = "connected";
  return {};
}

}  // namespace tessmark::lan_sync

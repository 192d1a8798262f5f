// What one recovery pass decides from the views it holds: stay, wait, join the best host,
// or host under a new term when no host is left and this device is the elected one.
#include <algorithm>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/recovery/group_recovery.h"

namespace tessmark::lan_sync {

// Compares the three values in order, with the member count reduced to some or none: a host with
// one member in round 3 ranks above an empty host in round 9, and five members count no more than
// one. A view without a term ranks as round 0 with an empty leader. Equal views rank above each
// other in neither direction.
bool recovery_view_ranks_above(const View& a, const View& b) {
  const auto key = [](const View& v) {
    return std::tuple(v.connected_count != 0, v.term ? v.term->round : 0, v.term ? v.term->leader : std::string());
  };
  return key(a) > key(b);
}

std::vector<View> recovery_fresh_views(GroupRecoveryState& state, std::int64_t now_ms) {
  std::lock_guard lock(state.mutex);
  // Expired views are removed from the shared state, not just skipped. A view aged 5,999 ms stays,
  // one aged 6,000 ms goes.
  std::erase_if(state.views, [&](const auto& entry) { return now_ms - entry.second.at_ms >= kViewFreshMs; });
  std::vector<View> out;
  for (const auto& [id, received] : state.views) out.push_back(received.view);  // ascending device id
  return out;
}

// The outcomes are tried in a fixed order: settle if attached on its own, follow the best known
// host, and only without one wait and then elect. The loop state carries the highest round, the
// cooldowns and the start of the wait from one pass to the next.
RecoveryDecision recovery_decide(RecoveryLoopState& loop, const View& own, const std::vector<View>& received,
                                 const Room& snapshot_room, const std::string& own_device_id, std::int64_t now_ms) {
  using Kind = RecoveryDecision::Kind;
  loop.highest_round = std::max(loop.highest_round, snapshot_room.term.round);
  if (!own.following && own.attached) {
    loop.waiting_since.reset();
    return {Kind::kSettle};
  }
  std::erase_if(loop.cooldowns, [&](const auto& entry) { return entry.second <= now_ms; });
  std::vector<const View*> list{&own};
  for (const View& v : received)
    if (v.group == own.group) list.push_back(&v);
  // Runs before the cooldown filter, so a host that is being passed over still raises the round.
  // Otherwise a new term could reuse a round that host already holds.
  for (const View* v : list)
    if (v->term) loop.highest_round = std::max(loop.highest_round, v->term->round);
  // This can remove the own view too: after a failed attempt to host, the loop puts this device's
  // id in cooldown, which leaves the election to the others for that time.
  std::erase_if(list, [&](const View* v) { return loop.cooldowns.contains(v->member.device_id); });

  const View* best = nullptr;
  for (const View* v : list)
    if (v->term && (!best || !recovery_view_ranks_above(*best, *v))) best = v;  // later wins a tie
  if (best) {
    loop.waiting_since.reset();
    if (best->member.device_id == own_device_id || (own.following && *own.following == *best->term))
      return {Kind::kSettle};
    if (!own.enabled) return {Kind::kSettle};
    return {Kind::kJoin, best->member.device_id};
  }
  if (!own.enabled) {
    loop.waiting_since.reset();
    return {Kind::kSettle};
  }
  // The wait starts on the first pass without a host and is reset as soon as one appears. Started
  // at 10,000, it still waits at 15,999 and may elect from 16,000 on.
  if (!loop.waiting_since) loop.waiting_since = now_ms;
  if (now_ms - *loop.waiting_since < kElectionWaitMs) return {Kind::kWait};
  const View* elected = nullptr;
  // The highest device id wins among enabled devices that are neither attached nor following.
  // Devices holding the same views and cooldowns reach the same result without a vote; those not
  // elected keep waiting for the winner to show up as host.
  for (const View* v : list)
    if (v->enabled && !v->attached && !v->following && (!elected || v->member.device_id >= elected->member.device_id))
      elected = v;
  if (!elected || elected->member.device_id != own_device_id) return {Kind::kWait};
  // Adding one would wrap to round 0, which ranks below the existing terms.
  if (loop.highest_round == UINT64_MAX) return {Kind::kWait};
  // With round 4 in the stored room and 6 the highest in any view, the new term is round 7.
  return {Kind::kHost, {}, loop.highest_round + 1};
}

// Rotation gives larger groups their turn over several passes. With 10 members and rotation 3,
// this pass asks indexes 3 to 9 and then 0; the next pass starts at 4.
std::vector<std::pair<std::string, std::vector<std::string>>> recovery_candidate_list(
    RecoveryLoopState& loop, const std::map<std::string, std::vector<std::string>>& map, const View& own,
    const Room& room) {
  std::vector<std::pair<std::string, std::vector<std::string>>> list;
  for (const auto& [id, addresses] : map)
    if (!addresses.empty()) list.emplace_back(id, addresses);
  // Also keeps the modulo below from dividing by zero.
  if (list.empty()) return list;
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(loop.rotation % list.size()), list.end());
  if (own.following) {
    // Has to come before the cut to two: the leader, if listed, is then asked on each pass while
    // the second place rotates among the others.
    std::stable_partition(list.begin(), list.end(), [&](const auto& c) { return c.first == room.term.leader; });
    if (list.size() > 2) list.resize(2);
  } else if (list.size() > 8) {
    list.resize(8);
  }
  ++loop.rotation;
  return list;
}

// Starts from the stored members, then lets discovery replace the addresses of a device it
// currently shows, since those are more recent than the stored ones.
LanResult<std::map<std::string, std::vector<std::string>>> recovery_candidates(
    const Room& room, const std::string& own_device_id, DiscoveryShared& shared,
    const std::vector<std::string>& blocked) {
  std::map<std::string, std::vector<std::string>> map;
  for (auto& [id, addresses] : group_recovery_other_members(room, own_device_id)) map[id] = std::move(addresses);
  const std::string room_id = room_id_from_secret_hex(room.secret);
  std::lock_guard lock(shared.mutex);
  for (const auto& [key, peer] : shared.peers) {
    // Whether a device can sync with this one is its availability; the state is its session's.
    if (peer.recovery_port == 0 || peer.id == own_device_id || peer.room != room_id ||
        peer.availability == "incompatible" || std::find(blocked.begin(), blocked.end(), peer.id) != blocked.end())
      continue;
    std::vector<std::string> addresses;
    // Iterates by value: the recovery port is written into a copy, and the shared discovery entry
    // keeps its own port.
    for (sockaddr_storage address : peer.addresses) {
      if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(peer.recovery_port);
      else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_port = htons(peer.recovery_port);
        v6.sin6_flowinfo = 0;
        v6.sin6_scope_id = 0;
      }
      addresses.push_back(lan_address_text(reinterpret_cast<const sockaddr*>(&address)));
    }
    map[peer.id] = std::move(addresses);
  }
  return map;
}

}  // namespace tessmark::lan_sync

// The member table: joins, resumed joins, device bindings, expiry of silent members, the
// settle pass and the member snapshot every answer is built on.
#include <algorithm>
#include <cstdlib>

#include "lan_sync/hub/hub.h"
#include "lan_sync/device/trust.h"
#include "platform/network_addresses.h"

namespace tessmark::lan_sync {

HubClock hub_boot_clock() { return [] { return platform::boot_time_ms(); }; }

HubState hub_state_new(std::string host_peer_id, std::string host_name, std::uint32_t interval_seconds,
                       SyncScope scope, HubClock clock) {
  HubState hub;
  hub.host_peer_id = std::move(host_peer_id);
  hub.interval_seconds = interval_seconds;
  hub.host_scope = std::move(scope);
  hub.clock = std::move(clock);
  hub_insert_member(hub, hub.host_peer_id, host_name);
  hub_refresh_host_member(hub);
  return hub;
}

std::size_t hub_session_key_limit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("TESSMARK_TEST_LAN_SESSION_KEYS");
    const long long asked = text ? std::atoll(text) : 0;
    return asked > 0 && static_cast<std::size_t>(asked) < kHubMaxRecordKeys ? static_cast<std::size_t>(asked)
                                                                             : kHubMaxRecordKeys;
  }();
  return limit;
}

std::chrono::milliseconds hub_test_host_apply_pause() {
  static const std::chrono::milliseconds pause = [] {
    const char* text = std::getenv("TESSMARK_TEST_LAN_HOST_APPLY_PAUSE_MS");
    const long long asked = text ? std::atoll(text) : 0;
    return std::chrono::milliseconds(asked > 0 && asked < 60'000 ? asked : 0);
  }();
  return pause;
}

HubState hub_state_next_session(HubState& ended) {
  auto host = ended.members.find(ended.host_peer_id);
  const std::string name = host != ended.members.end() ? host->second.name : std::string();
  HubState next = hub_state_new(ended.host_peer_id, name, ended.interval_seconds, ended.host_scope, ended.clock);
  next.trusted_devices = ended.trusted_devices;
  next.removed_peers = ended.removed_peers;
  next.spool = ended.spool;
  next.live_text_version = ended.live_text_version;
  next.max_members = ended.max_members;
  next.max_record_keys = ended.max_record_keys;
  if (host != ended.members.end()) {
    HubMember& me = next.members.at(next.host_peer_id);
    me.sending_rule = host->second.sending_rule;
    me.scope = host->second.scope;
  }
  // Owed from an older session and not collected yet: still owed.
  next.owed = std::move(ended.owed);
  next.owed_bytes = ended.owed_bytes;
  next.returning = std::move(ended.returning);
  next.members_here = std::move(ended.members_here);
  // Every member of this hosting, in the ended session or away from it when it ended (stopped,
  // expired), comes back into a later one lacking what the ended one took meanwhile.
  for (const std::string& id : next.members_here)
    if (id != ended.host_peer_id && !ended.removed_peers.contains(id)) next.returning.insert(id);
  // Who was away for the whole ended session would have been caught up from its records on
  // coming back into it: it is owed them now.
  for (const auto& [key, change] : ended.record_states) {
    std::unordered_set<std::string> away;
    const std::string origin = key.substr(0, key.find(':'));
    for (const std::string& id : next.returning)
      if (!ended.members.contains(id) && id != origin) away.insert(id);
    if (away.empty()) continue;
    const std::uint64_t size = serialize_sync_change(change).size();
    if (next.owed_bytes + size > kHubMaxLogBytes) break;
    next.owed_bytes += size;
    next.owed.push_back(ChangeLogEntry{change, 0, false, origin, std::move(away), size});
  }
  for (ChangeLogEntry& entry : ended.change_log) {
    // Never a member's own records: its next session takes them for another device's.
    const std::string origin = entry.change.key.substr(0, entry.change.key.find(':'));
    std::unordered_set<std::string> waiting;
    for (const std::string& id : entry.recipients)
      if (auto m = ended.members.find(id);
          m != ended.members.end() && m->second.acked_cursor < entry.sequence && id != origin)
        waiting.insert(id);
    if (waiting.empty()) continue;
    // The host's own pull goes on in the next session at once; members come back for theirs.
    if (waiting.erase(next.host_peer_id)) {
      ChangeLogEntry mine{entry.change, ++next.change_sequence, entry.one_time, entry.origin, {next.host_peer_id},
                          entry.size};
      next.change_log_bytes += mine.size;
      next.change_log.push_back(std::move(mine));
    }
    if (waiting.empty() || next.owed_bytes + entry.size > kHubMaxLogBytes) continue;
    next.owed_bytes += entry.size;
    entry.recipients = std::move(waiting);
    next.owed.push_back(std::move(entry));
  }
  return next;
}

SyncScope hub_member_scope(const HubState& hub, const std::string& peer_id) {
  SyncScope scope = hub.host_scope;
  if (peer_id == hub.host_peer_id) return scope;
  auto it = hub.members.find(peer_id);
  scope.selection = it != hub.members.end() ? it->second.sending_rule : default_selection_rule();
  return scope;
}

std::vector<PeerInfo> clone_hub_peer_table(const HubState& hub) {
  std::vector<PeerInfo> out;
  out.reserve(hub.members.size());
  for (const auto& [id, member] : hub.members) out.push_back({id, member.name});
  return out;  // std::map keeps byte-wise order
}

Response hub_delivery_new(const HubState& hub, const std::string& peer_id, std::uint64_t cursor,
                          std::vector<SyncEvent> events) {
  Response r;
  r.peer_id = peer_id;
  r.coordinator_peer_id = hub.host_peer_id;
  r.cursor = cursor;
  r.interval_seconds = hub.interval_seconds;
  r.scope = hub_member_scope(hub, peer_id);
  r.peers = clone_hub_peer_table(hub);
  r.events = std::move(events);
  return r;
}

void hub_insert_member(HubState& hub, const std::string& peer_id, const std::string& name) {
  HubMember m;
  m.name = name;
  m.scope = hub.host_scope;
  m.last_seen_ms = hub.clock();
  m.acked_cursor = hub.change_sequence;
  m.joined_generation = hub.join_generation;
  m.exchanged_generation = hub.join_generation;
  hub.members.insert_or_assign(peer_id, std::move(m));
  hub.members_here.insert(peer_id);
}

void hub_refresh_host_member(HubState& hub) {
  if (auto it = hub.members.find(hub.host_peer_id); it != hub.members.end()) it->second.scope = hub.host_scope;
}

void hub_settle_deliveries(HubState& hub) {
  const auto is_member = [&hub](const std::string& id) { return hub.members.contains(id); };
  std::erase_if(hub.device_bindings, [&](const auto& entry) { return !is_member(entry.second); });
  hub_settle_reservations(hub);
  hub_settle_files(hub);
  std::erase_if(hub.live_text_sources, [&](const auto& entry) { return !is_member(entry.first); });
  for (auto& [target, inbox] : hub.live_text_inboxes)
    std::erase_if(inbox, [&](const auto& entry) { return !is_member(entry.first); });
  std::erase_if(hub.live_text_inboxes,
                [&](const auto& entry) { return !is_member(entry.first) || entry.second.empty(); });
  while (!hub.change_log.empty()) {
    const ChangeLogEntry& front = hub.change_log.front();
    bool needed = false;
    for (const std::string& id : front.recipients) {
      auto m = hub.members.find(id);
      if (m != hub.members.end() && m->second.acked_cursor < front.sequence) {
        needed = true;
        break;
      }
    }
    if (needed) break;
    hub.change_log_bytes -= std::min(hub.change_log_bytes, front.size);
    hub.change_log.pop_front();
  }
}

void hub_expire_stale_peers(HubState& hub) {
  const std::int64_t now = hub.clock();
  const std::int64_t limit_s = 3 * static_cast<std::int64_t>(hub.interval_seconds) + 15;
  std::erase_if(hub.members, [&](const auto& entry) {
    if (entry.first == hub.host_peer_id) return false;
    const std::int64_t age_s = now < entry.second.last_seen_ms ? 0 : (now - entry.second.last_seen_ms) / 1000;
    return age_s >= limit_s;
  });
  hub_settle_deliveries(hub);
}

std::optional<std::string> hub_note_member_address(HubState& hub, const std::string& peer_id,
                                                   const std::string& peer_address) {
  auto member = hub.members.find(peer_id);
  if (member == hub.members.end() || peer_id == hub.host_peer_id) return std::nullopt;
  // The port changes with every connection; the host part says where the member is.
  const std::string host = peer_address.substr(0, peer_address.rfind(':'));
  std::string earlier = std::exchange(member->second.last_address, host);
  if (earlier.empty() || earlier == host) return std::nullopt;
  return earlier;
}

LanResult<Response> hub_join_member(HubState& hub, const std::string& name) {
  if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
  hub_expire_stale_peers(hub);
  if (hub.members.size() >= hub.max_members) return lan_fail(LanFailure::kSessionLimit);
  auto peer_id = random_hex_id();
  if (!peer_id) return std::unexpected(peer_id.error());
  ++hub.join_generation;
  hub_insert_member(hub, *peer_id, name);
  return hub_delivery_new(hub, *peer_id, hub.change_sequence, {});
}

namespace {

bool has_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < key.size()) {
      const auto n = static_cast<unsigned char>(key[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool known_key_is_valid(std::string_view key) {
  if (key.size() > 1024 || has_control_character(key) || key.find(":transfer-") != std::string_view::npos)
    return false;
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || colon + 1 == key.size()) return false;
  return parse_peer_id(key.substr(0, colon)).has_value();
}

}  // namespace

LanStatus hub_validate_known_keys(const HubState& hub, const std::vector<KnownRecord>& known) {
  if (known.size() > hub.max_record_keys) return lan_fail(LanFailure::kSessionLimit);
  std::unordered_set<std::string_view> seen;
  std::size_t fresh = 0;
  for (const KnownRecord& entry : known) {
    if (!known_key_is_valid(entry.key) || !seen.insert(entry.key).second) return lan_fail(LanFailure::kRecoveryInvalid);
    auto it = hub.record_kinds.find(entry.key);
    if (it != hub.record_kinds.end() && it->second != entry.kind) return lan_fail(LanFailure::kRecoveryInvalid);
    if (it == hub.record_kinds.end()) ++fresh;
  }
  if (fresh + hub.record_kinds.size() > hub.max_record_keys) return lan_fail(LanFailure::kSessionLimit);
  return {};
}

LanStatus hub_bind_device(HubState& hub, const std::array<std::uint8_t, 16>& device, const std::string& peer_id) {
  if (peer_id == hub.host_peer_id || !hub.members.contains(peer_id)) return lan_fail(LanFailure::kInvalidPeer);
  for (const auto& [other, bound] : hub.device_bindings)
    if (other != device && bound == peer_id) return lan_fail(LanFailure::kInvalidPeer);
  auto previous = hub.device_bindings.find(device);
  if (previous != hub.device_bindings.end() && previous->second != peer_id) {
    hub.members.erase(previous->second);
    previous->second = peer_id;
  } else {
    hub.device_bindings[device] = peer_id;
  }
  hub_settle_deliveries(hub);
  return {};
}

bool hub_remove_device(HubState& hub, const std::string& device_id, std::set<std::string> peers) {
  if (auto device = parse_peer_id(device_id))
    if (auto bound = hub.device_bindings.find(*device); bound != hub.device_bindings.end()) peers.insert(bound->second);
  if (auto trusted = hub.trusted_devices.find(device_id); trusted != hub.trusted_devices.end()) {
    peers.insert(trusted->second);
    hub.trusted_devices.erase(trusted);
  }
  peers.erase(hub.host_peer_id);
  peers.erase("");
  bool removed = false;
  for (const std::string& peer : peers) {
    removed = hub.members.erase(peer) > 0 || removed;
    hub.returning.erase(peer);
    hub.removed_peers.insert(peer);
  }
  hub_settle_deliveries(hub);
  return removed;
}

void hub_set_trusted_devices(HubState& hub, std::map<std::string, std::string> devices) {
  for (const auto& [device, peer] : devices) hub.removed_peers.erase(peer);
  hub.trusted_devices = std::move(devices);
}

SyncScope hub_host_effective_scope(const HubState& hub) {
  auto host = hub.members.find(hub.host_peer_id);
  if (host == hub.members.end()) return hub.host_scope;
  return sync_scope_common(hub.host_scope, host->second.scope);
}

LanResult<Response> hub_pull_for_host(const HubState& hub) {
  auto host = hub.members.find(hub.host_peer_id);
  if (host == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  return hub_collect_member_changes(hub, hub.host_peer_id, host->second.acked_cursor, kHostPullEvents);
}

std::set<std::string> hub_keys_waiting_for_host(const HubState& hub) {
  std::set<std::string> out;
  auto host = hub.members.find(hub.host_peer_id);
  if (host == hub.members.end()) return out;
  for (auto it = hub.change_log.rbegin(); it != hub.change_log.rend() && it->sequence > host->second.acked_cursor; ++it)
    if (it->recipients.contains(hub.host_peer_id)) out.insert(it->change.key);
  return out;
}

std::uint64_t hub_last_entry_for_host(const HubState& hub, std::uint64_t after) {
  for (auto it = hub.change_log.rbegin(); it != hub.change_log.rend() && it->sequence > after; ++it)
    if (it->recipients.contains(hub.host_peer_id)) return it->sequence;
  return 0;
}

bool hub_host_applied_to(const HubState& hub, std::uint64_t target) {
  auto host = hub.members.find(hub.host_peer_id);
  if (host == hub.members.end() || hub.change_sequence < target) return true;
  return host->second.acked_cursor >= target;
}

void hub_ack_host_cursor(HubState& hub, std::uint64_t cursor) {
  if (auto host = hub.members.find(hub.host_peer_id); host != hub.members.end()) host->second.acked_cursor = cursor;
  hub_settle_deliveries(hub);
}

}  // namespace tessmark::lan_sync

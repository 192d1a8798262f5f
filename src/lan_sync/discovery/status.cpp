// The discovery status every discovery command answers with: the setting, the run's
// device table and invitations, the identity and the remembered group, in one fixed shape.
// It changes nothing; each part is read under its own lock.
#include <arpa/inet.h>

#include <algorithm>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/session_facts.h"

namespace tessmark::lan_sync {
namespace {

// Builds the JSON status from the settings, the running discovery and the parts it shares.
// lan_discovery_status starts from fixed_status and overwrites its keys: without a run from the
// cached identity and last error, with one from the device table, recovery record, trust and
// invitations. The helpers above it turn single values into JSON or copy a part out under its
// lock. The settings lock is taken before the runtime lock, and both are held to the return.
Json opt_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json scope_json(const SyncScope& scope) {
  BoundedJsonWriter out(1 << 20);
  // A scope that does not fit the writer or does not parse back shows as an empty object, so one
  // bad scope cannot fail the whole status.
  if (!json_write_sync_scope(out, scope)) return Json::object();
  return json_parse(out.text()).value_or(Json::object());
}

Json peers_json(const std::vector<Peer>& peers) {
  Json out = Json::array();
  for (const auto& p : peers) out.push_back({{"id", p.id}, {"name", p.name}});
  return out;
}

// The test is on the error's text and is case-sensitive: one containing "LOAD" blocks, one
// containing "load" does not. Other errors leave the remembered group usable.
bool file_error_blocks(const std::optional<std::string>& error) {
  return error && (error->find("SAVE") != std::string::npos || error->find("LOAD") != std::string::npos);
}

// The remembered group's room without its blocked members, when the record can be used.
std::optional<Room> previous_group_room(GroupRecoveryState& recovery) {
  std::lock_guard lock(recovery.mutex);
  if (!recovery.data_dir || file_error_blocks(recovery.auto_connect_error) || !recovery.record.room)
    return std::nullopt;
  // A copy, so that erasing the blocked members leaves the stored record as it is.
  Room room = *recovery.record.room;
  for (const auto& blocked : recovery.record.blocked) room.members.erase(blocked);
  return room;
}

Json invitation_view(const LanInvitation& e) {
  Json members = Json::array();
  for (const auto& m : e.members) members.push_back({{"id", m.id}, {"name", m.name}});
  return Json{{"id", e.id},
              {"deviceId", e.device_id},
              {"deviceName", e.device_name},
              {"direction", e.direction},
              {"phase", e.phase},
              {"pairingCode", opt_text(e.pairing_code)},
              {"expiresAt", e.expires_at},
              {"revision", e.revision},
              {"scope", scope_json(e.scope)},
              {"members", members},
              {"error", opt_text(e.error)},
              {"peerId", opt_text(e.peer_id)},
              {"confirmed", e.confirmed}};
}

// The neutral value of each key. A key that lan_discovery_status fills in later belongs here too,
// or it would be absent from the answer given while nothing runs.
Json fixed_status(bool enabled, bool configured) {
  return Json{{"enabled", enabled},
              {"activationConfigured", configured},
              {"hasPreviousGroup", false},
              {"previousGroupId", nullptr},
              {"autoRecoveryActive", false},
              {"autoRepair", false},
              {"repairPaused", false},
              {"repairState", "idle"},
              {"repairError", nullptr},
              {"state", "disabled"},
              {"deviceId", nullptr},
              {"devices", Json::array()},
              {"invitations", Json::array()},
              {"error", nullptr},
              {"autoConnect", false},
              {"autoConnectAvailable", false},
              {"autoConnectError", nullptr},
              {"rememberedDevices", Json::array()},
              {"unpairedBy", Json::array()}};
}

// The hosts that removed this device, less those it is paired with again.
Json unpaired_json(DiscoveryCore& core, const std::vector<Peer>& remembered) {
  std::vector<Peer> out;
  std::lock_guard lock(core.unpaired_mutex);
  // Matched by id alone, so a host that was renamed since still drops out once it is remembered
  // again.
  for (const Peer& p : core.unpaired_by)
    if (std::none_of(remembered.begin(), remembered.end(), [&](const Peer& r) { return r.id == p.id; }))
      out.push_back(p);
  return peers_json(out);
}

}  // namespace

Json lan_discovery_status(DiscoveryCore& core) {
  std::lock_guard settings_lock(core.settings_mutex);
  const bool enabled = core.settings.enabled == Setting::kOn;
  const bool configured = core.settings.enabled != Setting::kUnset;
  std::lock_guard runtime_lock(core.runtime_mutex);
  Json status = fixed_status(enabled, configured);
  // A bare pointer into core.runtime; it is used under runtime_lock throughout.
  RunningDiscovery* run = core.runtime.get();
  if (!run) {
    std::optional<IdentitySnapshot> identity;
    {
      std::lock_guard lock(core.identity_mutex);
      identity = core.identity_cache;
    }
    std::optional<std::string> error;
    {
      std::lock_guard lock(core.last_error_mutex);
      error = core.last_error;
    }
    // A kept error outranks the setting: with an error the state is "error" even when enabled;
    // without one it is "starting" when enabled and "disabled" when not.
    status["state"] = error ? "error" : enabled ? "starting" : "disabled";
    status["error"] = opt_text(error);
    if (identity) {
      status["deviceId"] = identity->device_id;
      status["rememberedDevices"] = peers_json(identity->remembered);
      status["unpairedBy"] = unpaired_json(core, identity->remembered);
      status["autoConnectError"] = opt_text(identity->trust_error);
    }
    return status;
  }

  auto& ctx = *run->context;
  SessionFacts facts = session_facts(ctx);
  std::optional<std::string> local_room;
  // A link that gives no room leaves local_room empty, and then no device counts as being in the
  // same session.
  if ((facts.state == "connected" || facts.state == "hosting") && facts.invitation)
    if (auto room = room_identity(*facts.invitation)) local_room = *room;
  const auto previous = previous_group_room(*ctx.recovery);
  const std::string previous_id = previous ? room_id_from_secret_hex(previous->secret) : std::string();
  status["hasPreviousGroup"] = previous.has_value();
  status["previousGroupId"] = previous ? Json(previous_id) : Json();

  // Taken after the session and recovery copies are made, and held to the return, because the
  // run's error is read near the end.
  std::lock_guard shared_lock(run->shared->mutex);
  std::vector<Json> devices;
  std::vector<std::tuple<bool, std::string, std::string>> keys;
  for (const auto& [id, p] : run->shared->peers) {
    // Room and peer id must both match. A device announcing the right room with a peer id missing
    // from the member list is not in this session.
    const bool same_session = local_room && p.room == *local_room &&
                              std::any_of(facts.peers.begin(), facts.peers.end(),
                                          [&](const LanPeer& s) { return s.id == p.peer_id; });
    // Here the device id decides, not the session peer id; a blocked member was erased from the
    // copy and so fails.
    const bool previous_member = previous && p.room == previous_id && previous->members.contains(p.id);
    // For example, an online former member that announces recovery port 0 cannot rejoin, and
    // neither can one that is already in this session.
    const bool can_rejoin = p.online && p.availability != "incompatible" && p.recovery_port != 0 &&
                            previous_member && !same_session;
    devices.push_back(Json{{"id", p.id},
                           {"name", p.name},
                           {"platform", p.platform},
                           {"online", p.online},
                           {"availability", p.availability},
                           {"sameSession", same_session},
                           {"peerId", same_session && p.online ? Json(p.peer_id) : Json()},
                           {"previousGroupMember", previous_member},
                           {"canRejoin", can_rejoin}});
  }
  // Online devices come first, then names in byte order, then ids so that equal names keep a
  // steady order. Online "bob" and "Zed" with offline "Anna" give Zed, bob, Anna, since capitals
  // sort before small letters.
  std::stable_sort(devices.begin(), devices.end(), [](const Json& a, const Json& b) {
    const bool ao = a["online"].get<bool>(), bo = b["online"].get<bool>();
    if (ao != bo) return ao;
    const auto an = a["name"].get<std::string>(), bn = b["name"].get<std::string>();
    if (an != bn) return an < bn;
    return a["id"].get<std::string>() < b["id"].get<std::string>();
  });
  status["devices"] = Json(devices);

  IdentitySnapshot trust = identity_snapshot_of(*ctx.trust);
  std::optional<std::string> file_error;
  {
    // The recovery lock is taken here inside the shared lock. Code that holds the recovery lock
    // must not then wait for the shared one, or the two could deadlock.
    std::lock_guard lock(ctx.recovery->mutex);
    auto& r = *ctx.recovery;
    status["autoRepair"] = r.record.enabled;
    status["repairPaused"] = r.record.left;
    status["repairState"] = r.repair_state;
    file_error = r.auto_connect_error;
    // Once activated, the record's enabled flag decides; before that, its startup flag does. With
    // enabled true and startup false, recovery shows as inactive until activation.
    const bool flag = r.activated ? r.record.enabled : r.record.startup;
    status["autoRecoveryActive"] =
        !r.record.left && r.data_dir.has_value() && !file_error_blocks(file_error) && flag && r.record.room;
    status["repairError"] = opt_text(r.repair_error);
    status["autoConnect"] = r.record.startup;
  }
  status["deviceId"] = hex_encode(run->local_device_id);
  Json invitations = Json::array();
  // A snapshot that cannot be had leaves the list empty.
  if (auto snapshot = lan_invitations_snapshot(*run->invitations))
    for (const auto& e : *snapshot) invitations.push_back(invitation_view(e));
  status["invitations"] = invitations;
  status["error"] = opt_text(run->shared->error);
  status["state"] = "ready";
  status["autoConnectAvailable"] = true;
  // The recovery file's error comes first; the trust error shows when there is none.
  status["autoConnectError"] = file_error ? Json(*file_error) : opt_text(trust.trust_error);
  status["rememberedDevices"] = peers_json(trust.remembered);
  status["unpairedBy"] = unpaired_json(core, trust.remembered);
  return status;
}

}  // namespace tessmark::lan_sync

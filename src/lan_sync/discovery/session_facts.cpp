// Reading the session for discovery, and this device's announced record.
#include "lan_sync/discovery/session_facts.h"

#include "lan_sync/discovery/service_record.h"

namespace tessmark::lan_sync {

// Copies the session under its lock and builds from that copy the record this device announces.
// session_facts gathers the raw values, and own_service passes them through announced_room and
// service_txt. hosted_group_status reads the group for an offer, and a hosting seam, when set,
// replaces the session there. A SessionFacts overwrites its invitation text when it is destroyed.
SessionFacts::~SessionFacts() {
  if (invitation) secure_zero(std::span(reinterpret_cast<std::uint8_t*>(invitation->data()), invitation->size()));
}

SessionFacts session_facts(LanSyncState& lan, const GroupSeams& seams) {
  SessionFacts facts;
  {
    std::lock_guard lock(lan.mutex);
    facts.state = lan.session.state;
    facts.device_name = lan.session.device_name;
    facts.local_peer_id = lan.session.local_peer_id;
    facts.peers = lan.session.peers;
    if (facts.state == "hosting" || facts.state == "connected") facts.invitation = lan.invitation;
  }
  // Asked after the lock is released, and just when the session held no link itself. Without a
  // seam, a live state can end with no invitation.
  if ((facts.state == "hosting" || facts.state == "connected") && !facts.invitation && seams.hosted_group) {
    HostedGroupStatus group = seams.hosted_group();
    facts.invitation = group.invitation;
  }
  return facts;
}

HostedGroupStatus hosted_group_status(LanSyncState& lan, const GroupSeams& seams) {
  if (seams.hosted_group) return seams.hosted_group();
  HostedGroupStatus group;
  Json scope;
  {
    std::lock_guard lock(lan.mutex);
    group.state = lan.session.state;
    group.invitation = lan.invitation;
    group.device_name = lan.session.device_name;
    for (const auto& p : lan.session.peers) group.peers.push_back({p.id, p.name});
    scope = lan.session.scope;
  }
  // Parsed outside the lock. A null or unreadable scope leaves group.scope at its default.
  if (!scope.is_null())
    if (auto read = sync_scope_from_json(scope)) group.scope = *read;
  return group;
}

SessionFacts session_facts(LanServiceContext& context) { return session_facts(*context.lan, *context.seams); }

platform::MdnsService own_service(LanServiceContext& context, const std::string& device_hex,
                                  std::uint16_t pairing_port) {
  SessionFacts facts = session_facts(context);
  OwnRecordFacts own;
  own.device_id = device_hex;
  own.device_name = facts.device_name;
  own.state = facts.state;
  own.room = announced_room(facts.state, facts.invitation, *context.recovery);
  // A session without a peer id yet is announced with an empty one.
  own.peer = facts.local_peer_id.value_or("");
  own.recovery_port = context.recovery_port;
  return {device_hex, std::string(kServiceType), pairing_port, service_txt(own)};
}

}  // namespace tessmark::lan_sync

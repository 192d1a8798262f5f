// The sync status snapshot that readers outside the session worker take.
#include <algorithm>
#include <cstdint>

#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

namespace {

// The whole scope in wire form: a stored partial scope gets the readers' defaults, and an
// unreadable or missing one is the default scope.
Json scope_in_wire_form(const Json& stored) {
  SyncScope scope = default_sync_scope();
  if (!stored.is_null())
    if (auto read = sync_scope_from_json(stored)) scope = *read;
  BoundedJsonWriter out(1 << 20);
  if (!json_write_sync_scope(out, scope)) return Json();
  return json_parse(out.text()).value_or(Json());
}

}  // namespace

LanSyncStatus lan_sync_status_of(const LanSyncState& state) {
  LanSyncStatus status;
  const LanSession& s = state.session;
  status.state = s.state;
  status.local_peer_id = s.local_peer_id;
  status.interval_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.interval_seconds, UINT32_MAX));
  status.peers = s.peers;
  status.warnings = s.warnings;
  status.conflicts = s.conflicts;
  status.scope = s.scope;
  status.device_name = s.device_name;
  status.coordinator_peer_id = s.coordinator_peer_id;
  status.invitation = state.invitation;
  status.last_sync_at = s.last_sync_at;
  status.host_lost = s.host_lost && s.state == "connected";
  status.error = s.error;
  // The counters say what this device sent and received over every session.
  if (s.state == "connected" && s.local_peer_id)
    lan_change_totals_observe(state.totals, "m:" + *s.local_peer_id, s.sent_changes, s.received_changes);
  status.sent_changes = state.totals.sent();
  status.received_changes = state.totals.received();
  status.file_warnings = s.file_warnings;
  status.selection_report = s.selection_report;
  if (state.incoming_files) status.incoming_files = state.incoming_files();
  return status;
}

LanSyncStatus lan_sync_status_locked_copy(LanSyncState& state) {
  LanSyncStatus status;
  {
    std::lock_guard lock(state.mutex);
    status = lan_sync_status_of(state);
  }
  status.scope = scope_in_wire_form(status.scope);
  return status;
}

void lan_sync_note_outcome(LanSyncState& state, const std::vector<std::pair<std::string, std::string>>& left_out,
                           std::uint64_t conflicts) {
  std::lock_guard lock(state.mutex);
  LanSession& s = state.session;
  for (const auto& [key, reason] : left_out) s.warnings.push_back(key + ": " + reason);
  if (s.warnings.size() > kLanWarningsKept)
    s.warnings.erase(s.warnings.begin(), s.warnings.end() - static_cast<std::ptrdiff_t>(kLanWarningsKept));
  s.conflicts += conflicts;
}

}  // namespace tessmark::lan_sync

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

LanSyncStatus lan_sync_status_locked_copy(LanSyncState& state) {
  LanSyncStatus status;
  Json stored_scope;
  {
    std::lock_guard lock(state.mutex);
    const LanSession& s = state.session;
    status.state = s.state;
    status.local_peer_id = s.local_peer_id;
    status.interval_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.interval_seconds, UINT32_MAX));
    status.peers = s.peers;
    stored_scope = s.scope;
  }
  status.scope = scope_in_wire_form(stored_scope);
  return status;
}

}  // namespace tessmark::lan_sync

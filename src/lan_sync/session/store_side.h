// The running application's record store as one member of a sync group: the collector
// (the selection cycle and the exporters of lan_sync/data) and the three appliers, behind
// the seams the member session and the hosting device's own round call. Both sides keep
// one baseline per exchanged record for each direction: the exporter's (what was last sent
// or applied, so an applied change never goes back out) and the applier's (the three-way
// base of the next received change).
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {

struct StoreSide;

// The seams of a member session over `store`. `state` gives the scope the collection runs
// under, the peers (whose edit wins a conflict) and the status that counts warnings.
SessionStoreSeams store_session_seams(const std::shared_ptr<storage::StorageState>& store,
                                      const std::shared_ptr<LanSyncState>& state);

// The hosting device's own member: its session tables exist from `attach` (when the hub
// has made the host's peer id) until the seams are destroyed with the hub.
HostRoundSeams store_host_round_seams(app::AppContext* app, const std::shared_ptr<storage::StorageState>& store,
                                      const std::shared_ptr<LanSyncState>& state);

}  // namespace tessmark::lan_sync

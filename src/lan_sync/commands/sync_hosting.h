// Hosting a group and stopping a session as other parts of LAN sync call them (the
// invitation, the switch, forgetting the group); the commands are their own callers too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lan_sync/hub/hub_host.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {

// Starts hosting a new group under the trimmed name (its rule is this device's sending
// rule, its categories the scope's) and answers the status; "SYNC_ALREADY_RUNNING" while
// a group is hosted or joined. The invitation link is in the answer only, never an event.
// `started` runs once the group is up, before the status is taken and told.
LanResult<Json> lan_sync_host_group(app::AppContext& app, const std::shared_ptr<LanSyncState>& state,
                                    std::string device_name, std::uint32_t interval_seconds, SyncScope scope,
                                    const std::function<void(LanSyncState&)>& started = {});
// Stops whatever session runs (hosted or joined) and answers the "stopped" status; the
// caller holds the state's operation lock.
Json lan_sync_stop_holding_operation(app::AppContext& app, LanSyncState& state);
// Hosting a remembered group again (its secret, this device's peer id and its members),
// as `lan_sync_host_group` hosts a new one.
LanResult<Json> lan_sync_host_resumed_group(app::AppContext& app, const std::shared_ptr<LanSyncState>& state,
                                            std::string device_name, std::uint32_t interval_seconds, SyncScope scope,
                                            HostResume resume);

}  // namespace tessmark::lan_sync

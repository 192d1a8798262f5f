// What discovery reads of the sync session: its state, this device's name and peer id,
// the members and (while a group is live) its invitation link; and the record this
// device announces from them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/discovery/discovery_state.h"

namespace tessmark::lan_sync {

struct SessionFacts {
  std::string state = "stopped";
  std::string device_name;
  std::optional<std::string> local_peer_id;
  std::optional<std::string> invitation;  // carries the group secret: never logged
  std::vector<LanPeer> peers;
  ~SessionFacts();
};

// Copies the session under its lock; the link comes from the hosting seam.
SessionFacts session_facts(LanSyncState& lan, const GroupSeams& seams);
SessionFacts session_facts(LanServiceContext& context);

// The hosted group as an offer needs it: from the hosting seam, else from the session.
HostedGroupStatus hosted_group_status(LanSyncState& lan, const GroupSeams& seams);

platform::MdnsService own_service(LanServiceContext& context, const std::string& device_hex,
                                  std::uint16_t pairing_port);


}  // namespace tessmark::lan_sync

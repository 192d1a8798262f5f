// Which devices a transfer goes to: the LAN session's connected peers as a target picks them.
#include <algorithm>
#include <set>

#include "lan_sync/lan_sync.h"

namespace tessmark::lan_sync {

LanStatusCopy lan_sync_status_copy(app::AppContext& app) {
  LanStatusCopy status;
  if (auto lan = app.try_state<LanSyncState>()) {
    std::lock_guard lock(lan->mutex);
    status.state = lan->session.state;
    // Devices only while a group runs: a stopped session's last list is no connection.
    if (status.state == "connected" || status.state == "hosting") {
      status.local_peer_id = lan->session.local_peer_id;
      for (const LanPeer& p : lan->session.peers) {
        status.peer_ids.push_back(p.id);
        status.peer_names.push_back(p.name);
      }
    }
  }
  return status;
}

std::expected<TransferRecipients, std::string> resolve_transfer_recipients(const LanStatusCopy& status,
                                                                          const Target& target) {
  if (status.state != "connected" && status.state != "hosting") return std::unexpected(std::string(kNoDeviceConnection));
  if (!status.local_peer_id) return std::unexpected(std::string("No local session"));
  std::vector<std::string> connected;
  for (const std::string& id : status.peer_ids)
    if (id != *status.local_peer_id) connected.push_back(id);
  const std::vector<std::string>& chosen = target.all ? connected : target.device_ids;
  const bool known = std::all_of(chosen.begin(), chosen.end(), [&](const std::string& id) {
    return std::find(connected.begin(), connected.end(), id) != connected.end();
  });
  if (chosen.empty() || chosen.size() > 100 || connected.empty() || !known)
    return std::unexpected(std::string("Select at least one currently connected device ID; never fall back to all devices"));
  if (std::set<std::string>(chosen.begin(), chosen.end()).size() != chosen.size())
    return std::unexpected(std::string("Duplicate device IDs"));
  return TransferRecipients{*status.local_peer_id, chosen};
}

}  // namespace tessmark::lan_sync

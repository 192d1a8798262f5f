// LAN sync: the managed states (the sync session, files dropped onto peers, discovery),
// the device name and the connection-error log the session keeps. The wire format
// (wire/) and the transport (net/) stay inside this folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "support/json.h"

namespace tessmark::lan_sync {

struct ConnectionErrorEntry {
  std::string label;
  std::string peer;
  std::string error;
  std::string kind;  // permission, refused, reset, timeout, closed, unreachable
  std::int64_t at_ms = 0;
};

// The newest 24 connection failures (label, peer, error, kind, Unix ms). One log
// lives in the LAN sync state; connections without one record nothing.
class ConnectionErrorLog {
 public:
  void record(const std::string& label, const std::string& peer, int error_number, bool closed);
  std::vector<ConnectionErrorEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ConnectionErrorEntry> entries_;
};

struct LanPeer {
  std::string id;
  std::string name;
};

struct LanSession {
  std::string state = "stopped";
  std::string device_name;
  Json sending_selection = Json::object();
  std::uint64_t interval_seconds = 5;
  std::optional<std::string> error;
  // While a group is joined: this device's peer id, the group's members as the last
  // exchange listed them (this device may be among them) and its scope in wire form.
  std::optional<std::string> local_peer_id;
  std::vector<LanPeer> peers;
  Json scope;  // null: no group yet, the default scope applies
};

// A snapshot of the sync status; `scope` always holds a whole scope in wire form
// ("selection", then the 25 category switches).
struct LanSyncStatus {
  std::string state = "stopped";
  std::optional<std::string> local_peer_id;
  std::uint32_t interval_seconds = 5;
  std::vector<LanPeer> peers;
  Json scope;
};

struct LanSyncState {
  std::mutex mutex;
  // Set by record-changing commands after a change; the session worker takes it back.
  std::atomic<bool> local_changes_pending{false};
  LanSession session;
  std::string network_status = "idle";
  std::shared_ptr<ConnectionErrorLog> connection_errors = std::make_shared<ConnectionErrorLog>();
};

struct DropFileState {
  std::mutex mutex;
  std::map<std::string, Json> transfers;
};

struct DiscoveryState {
  std::mutex mutex;  // announcement and browsing; empty while discovery is stopped
};

// Device name from "lan-device-name.txt", else $COMPUTERNAME / $HOSTNAME, else "Tessmark · linux".
std::string lan_device_name(const std::string& data_dir);
// A stopped session that shows the device name; the sending selection starts empty.
std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir);

// Copies the status under the state's lock.
LanSyncStatus lan_sync_status_locked_copy(LanSyncState& state);

// The session state (device name from the context's data directory), the file drops
// and discovery.
void manage_lan_sync(app::AppContext& context);

}  // namespace tessmark::lan_sync

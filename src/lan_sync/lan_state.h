// LAN sync's managed states: the sync session, files dropped onto peers and
// discovery, and the device name this machine shows to its peers.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "lan_sync/net/connection.h"
#include "support/json.h"

namespace tessmark::lan_sync {

struct LanSession {
  std::string state = "stopped";
  std::string device_name;
  Json sending_selection = Json::object();
  std::uint64_t interval_seconds = 5;
  std::optional<std::string> error;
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

// The session state (device name from the context's data directory), the file drops
// and discovery.
void manage_lan_sync(app::AppContext& context);

}  // namespace tessmark::lan_sync

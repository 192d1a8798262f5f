// The objects of LAN discovery: the managed core (setting, the run, last error, identity
// snapshot, shutdown flag), one run with its service context and the worker's shared
// device table, and the seams to hosting and joining a group, which the session worker
// and the hub fill.
//
// Lock order: settings -> runtime -> one of last_error / identity_cache; inside a run:
// group_operation -> shared -> (briefly) the session status, invitations, recovery, trust.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/pairing/invitation_table.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/device/trust.h"
#include "platform/mdns.h"

namespace tessmark::lan_sync {

using DiscoveryClock = std::chrono::steady_clock;

enum class Setting : std::uint8_t { kUnset = 0, kOff = 1, kOn = 2 };

struct NetworkSettingsState {
  bool loaded = false;
  Setting enabled = Setting::kUnset;
};

struct DiscoveredPeer {
  std::string id;
  std::string name;
  std::string platform;      // "windows", "macos", "android", "linux" or "other"
  std::string availability;  // "available", "busy" or "incompatible"
  bool online = false;
  std::string instance_name;
  std::vector<sockaddr_storage> addresses;  // 1 to 4, ascending
  std::string room;
  std::string peer_id;
  DiscoveryClock::time_point last_seen{};
  std::optional<DiscoveryClock::time_point> offline_since;
  std::uint16_t recovery_port = 0;
};

inline constexpr std::size_t kMaxDiscoveredPeers = 64;

struct DiscoveryShared {
  std::mutex mutex;
  std::optional<std::string> error;
  std::map<std::string, DiscoveredPeer> peers;
};

struct IdentitySnapshot {
  std::string device_id;
  std::vector<Peer> remembered;
  std::optional<std::string> trust_error;
};

// Hosting, joining, admission and stopping belong to the session worker and the hub;
// discovery calls them only through these. An empty seam answers the code noted.
struct GroupSeams {
  // Starts hosting under the name; empty: "SYNC_PAIR_HOST_REQUIRED".
  std::function<LanStatus(const std::string& device_name, std::uint32_t interval_seconds, const SyncScope& scope)>
      host_group;
  // The hosted group as the sync status shows it (state, link, name, scope, members).
  std::function<HostedGroupStatus()> hosted_group;
  // Stops the session; empty: the status becomes "stopped" here.
  std::function<LanStatus()> stop_session;
  // The invited side's group join after the grant; empty: "SYNC_INVITE_JOIN_FAILED".
  std::function<LanResult<std::string>(const std::string& link, const Offer& offer,
                                       const std::function<bool()>& still_wanted)>
      join;
  // The inviting side binds the joined member to the device in its hub; empty: accepted.
  std::function<LanStatus(const std::string& device_id, const std::string& peer_id, const std::string& room_id)>
      admit;
  // Group recovery: hosting the remembered room under its term, joining a member's group
  // as this device of the room, and the room's members (device id -> peer id) for the
  // hub of a hosted session. Empty: "SYNC_AUTO_CONNECT_DISABLED", nothing handed over.
  std::function<LanStatus(const std::string& device_name, const Room& room)> host_room;
  std::function<LanStatus(const std::string& device_name, const std::string& link, const Room& room,
                          const std::string& own_device_id, const std::function<bool()>& still_wanted)>
      join_room;
  std::function<void(const std::map<std::string, std::string>& members)> publish_members;
};

// Fixed for one run; every thread of the run holds it.
struct LanServiceContext {
  app::AppContext* app = nullptr;
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<GroupRecoveryState> recovery;
  std::shared_ptr<TrustStore> trust;
  std::shared_ptr<GroupSeams> seams;
  std::string data_dir;
  std::uint16_t recovery_port = 0;
  std::mutex group_operation;
};

struct RefreshRequest {
  std::shared_ptr<std::promise<std::optional<std::string>>> reply;
};

struct RunningDiscovery {
  // A run dropped while still running is stopped first (its threads are joined).
  ~RunningDiscovery();
  // Refresh requests to the worker; it answers each once.
  std::mutex refresh_mutex;
  std::vector<RefreshRequest> refresh_requests;
  std::shared_ptr<DiscoveryShared> shared = std::make_shared<DiscoveryShared>();
  std::shared_ptr<LanInvitationTable> invitations = std::make_shared<LanInvitationTable>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PairingConnections> open_sockets = std::make_shared<PairingConnections>();
  std::shared_ptr<LanServiceContext> context;
  std::thread group_recovery_thread;
  std::thread recovery_listener_thread;
  PeerIdBytes local_device_id{};
  std::thread worker_thread;
  std::atomic<bool> worker_ended{false};
  std::uint16_t pairing_port = 0;
};

struct DiscoveryCore {
  std::mutex settings_mutex;
  NetworkSettingsState settings;
  std::mutex runtime_mutex;
  std::unique_ptr<RunningDiscovery> runtime;
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  std::mutex identity_mutex;
  std::optional<IdentitySnapshot> identity_cache;
  std::atomic<bool> shutdown_flag{false};

  // Held for the whole application run (the record outlives discovery runs).
  std::shared_ptr<GroupRecoveryState> recovery = std::make_shared<GroupRecoveryState>();
  std::shared_ptr<GroupSeams> seams = std::make_shared<GroupSeams>();
  // The responder each run makes; tests put a fake here.
  std::function<std::expected<std::unique_ptr<platform::MdnsResponder>, std::string>(const platform::MdnsOptions&)>
      make_responder = platform::make_mdns_responder;
  std::function<void(const std::string&)> log;  // the app journal
  // Starts a run's group recovery threads on its recovery listener. Recovery sits above
  // discovery, so the wiring fills this in; a run without it fails to start.
  std::function<void(RunningDiscovery&, int recovery_fd)> start_recovery;
  // Hosts that refused this device as one their user forgot, for the drawer to say so
  // (while this program runs; one that is paired again drops out of the status).
  std::mutex unpaired_mutex;
  std::vector<Peer> unpaired_by;
};

// ---- operations several files share ----

// Identity snapshot from a trust store.
IdentitySnapshot identity_snapshot_of(const TrustStore& trust);
void discovery_identity_refresh(DiscoveryCore& core, const TrustStore& trust);

// Starts a run (listeners, trust store, recovery record, responder, the three threads).
LanResult<std::unique_ptr<RunningDiscovery>> lan_discovery_start(DiscoveryCore& core, app::AppContext* app,
                                                                 std::shared_ptr<LanSyncState> lan,
                                                                 const std::string& data_dir);
// Sets the stop flag, cancels live invitations, shuts the sockets down and joins the
// threads: worker, group recovery, recovery listener.
void stop_lan_discovery_sockets(RunningDiscovery& run);
// Sets every live invitation "cancelled".
void cancel_active_invitations(LanInvitationTable& table);
// The group is left: automatic recovery stays idle until a group is captured again; the
// write error when the record cannot be saved (left is set in memory all the same).
LanStatus group_recovery_mark_left(GroupRecoveryState& recovery);

// The setting file "lan-network-settings.json".
LanStatus lan_network_settings_load(NetworkSettingsState& settings, const std::string& data_dir);
LanStatus lan_network_settings_write(NetworkSettingsState& settings, const std::string& data_dir, bool enabled);
// Brings discovery up when the setting is on and nothing runs; records the outcome.
void lan_discovery_startup(DiscoveryCore& core, app::AppContext* app, std::shared_ptr<LanSyncState> lan,
                           const std::string& data_dir);

// Stops the session through the seam (or marks it stopped); "SYNC_STATE_UNAVAILABLE" never
// arises here: our locks do not poison.
LanStatus lan_sync_stop_locked(LanServiceContext& context);
LanStatus lan_sync_stop_session(const std::shared_ptr<GroupSeams>& seams, LanSyncState& lan, app::AppContext* app);

// Fills the core's group seams with the session's hosting, join, admission and stop.
void lan_discovery_connect_group(DiscoveryCore& core, app::AppContext& app, const std::shared_ptr<LanSyncState>& lan);
// Fills the core's group recovery seams: hosting the remembered room, joining as a member
// of it, and the room's members for the hosted hub.
void lan_discovery_connect_recovery(DiscoveryCore& core, app::AppContext& app,
                                    const std::shared_ptr<LanSyncState>& lan);
// A member session that its host refused as a forgotten device forgets that host here.
void lan_discovery_connect_forget(const std::shared_ptr<DiscoveryCore>& core, LanSyncState& lan);

// The discovery status, built with no lock held by the caller.
Json lan_discovery_status(DiscoveryCore& core);

// The worker's body.
void lan_discovery_worker(RunningDiscovery& run, std::unique_ptr<platform::MdnsResponder> responder, int listener,
                          std::string device_id_hex);

}  // namespace tessmark::lan_sync

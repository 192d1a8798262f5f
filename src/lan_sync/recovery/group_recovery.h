// Group recovery: members that still hold the group secret ask each other for their view
// of the group over an encrypted channel of their own, keep the latest view of each, and
// from those views decide whether to stay, wait, join the best host or host the group
// themselves under a new term.
//
//   recovery listener --(one thread per connection)--> serve: read the asking view,
//     file it, answer with this device's view
//   recovery loop (every 2 s) --> probe up to 8 members --> file the answers --> decide
//
// Views carry the invitation link and with it the group secret: neither views, nor
// messages or errors that hold them, reach a log or an event.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/net/connection.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/wire/frame.h"

namespace tessmark::lan_sync {

struct LanServiceContext;
struct DiscoveryShared;
class LanInvitationTable;

// ---------------------------------------------------------------- channel and messages

inline constexpr std::string_view kRecoveryChannelLabel = "tessmark-group-recovery-v1";
static_assert(kRecoveryChannelLabel.size() == 26);
inline constexpr std::string_view kRecoveryConnectionLabel = "group_recovery";
inline constexpr std::uint64_t kRecoveryFrameLimit = 262'144;
inline constexpr std::chrono::milliseconds kRecoveryDeadline{2'000};
inline constexpr std::chrono::milliseconds kRecoveryConnectTimeout{650};
inline constexpr std::int64_t kViewFreshMs = 6'000;
inline constexpr std::int64_t kCooldownMs = 20'000;
inline constexpr std::int64_t kElectionWaitMs = 6'000;
inline constexpr std::int64_t kRecoveryPassMs = 2'000;

struct RecoveryMessage {
  std::string target;  // device id of the addressee
  View view;
};

// Milliseconds of the boot clock (suspend counted); tests hand in their own.
using RecoveryClock = std::function<std::int64_t()>;
RecoveryClock recovery_boot_clock();

Key32 recovery_channel_secret(const Key32& group_secret);
LanStatus recovery_message_validate(const View& view);
// Compact JSON, keys in fixed order, absent values as null.
LanResult<std::string> recovery_message_json(const RecoveryMessage& message);
// Objects only; unknown, repeated and missing required keys refused; "SYNC_INVALID_MESSAGE".
LanResult<RecoveryMessage> recovery_message_parse(std::string_view json);
LanStatus recovery_message_serialize(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                                     const RequestId& id, const RecoveryMessage& message);
LanResult<std::pair<RequestId, RecoveryMessage>> recovery_message_read(LanConnection& conn, const LanSessionKeys& keys,
                                                                       Direction direction,
                                                                       const std::optional<RequestId>& expected_id);

// ---------------------------------------------------------------- the state's operations

// Called with the state's lock held.
bool group_recovery_usable(const GroupRecoveryState& state);
// The governing flag: `enabled` once this run joined or hosted, `startup` before.
bool group_recovery_allowed(const GroupRecoveryState& state);
std::optional<Room> group_recovery_effective_room(const GroupRecoveryRecord& record);
bool group_recovery_room_matches(const GroupRecoveryState& state, const std::string& group, std::uint64_t generation);
LanResult<View> group_recovery_build_view(const GroupRecoveryState& state, const LanSyncStatus& status,
                                          std::uint16_t port, bool enabled, std::int64_t now_ms);

// Without the lock.
std::vector<std::pair<std::string, std::vector<std::string>>> group_recovery_other_members(
    const Room& room, const std::string& own_device_id);

struct RoomSnapshot {
  Room room;
  std::uint64_t generation = 0;
  std::vector<std::string> blocked;  // the record's forgotten devices
};
std::optional<RoomSnapshot> group_recovery_active_room(GroupRecoveryState& state);
bool group_recovery_is_current(GroupRecoveryState& state, const std::string& room_id, std::uint64_t generation);
void group_recovery_set_state(GroupRecoveryState& state, const std::string& text,
                              const std::optional<std::string>& error);

// Files a received view (the sender's address becomes the one it came from, as does the
// link's host); saves the record only when the room changed.
LanStatus group_recovery_accept_message(GroupRecoveryState& state, View view, const sockaddr* source, bool manual,
                                        std::uint64_t generation, std::int64_t now_ms);
// Adopts a hosting view's term, scope and interval and marks the state "connected".
LanStatus group_recovery_round(GroupRecoveryState& state, const View& view, bool manual, std::uint64_t generation,
                               std::int64_t now_ms);

// ---------------------------------------------------------------- the two ends

struct ProbeAnswer {
  View view;
  sockaddr_storage from{};
};

// Asks one member at its first two addresses; nothing when neither answers acceptably.
std::optional<ProbeAnswer> group_recovery_request(const std::vector<std::string>& addresses, const std::string& target,
                                                  const View& own_view, const StopFlag& cancel,
                                                  const Key32& group_secret);
// Up to 8 members at once, one thread each; the answers in candidate order.
std::vector<ProbeAnswer> recovery_probe_peers(const std::vector<std::pair<std::string, std::vector<std::string>>>& candidates,
                                              const View& own_view, const StopFlag& cancel, const Key32& group_secret);
// Whether a host at `address` serves this group: one heartbeat over the sync transport.
LanStatus lan_recovery_exchange(const sockaddr* address, const Key32& group_secret, const std::string& local_peer,
                                const StopFlag& stop);

// What the answering end needs of the running discovery: this device's view (built under
// the service locks) and the filing of the asker's view.
struct RecoveryServeHooks {
  std::function<LanResult<View>()> local_view;
  std::function<LanStatus(View view, const sockaddr* source)> accept;
  std::function<std::optional<Room>()> room;
};
// One accepted connection; the socket is closed when it returns, answered or not.
void group_recovery_serve_connection(const RecoveryServeHooks& hooks, int fd, const StopFlag& stop);

// ---------------------------------------------------------------- listener

struct RecoveryListenerLimits {
  std::size_t live_threads = 16;
  std::size_t live_per_address = 4;
  std::uint32_t per_address_per_window = 120;
  std::int64_t window_ms = 60'000;
  std::size_t addresses = 256;
};
// Admission of one connection by its remote IP (text, no port); the listener's own
// bookkeeping, kept apart so its limits can be shown without sockets.
class RecoveryAdmission {
 public:
  explicit RecoveryAdmission(RecoveryListenerLimits limits = {}) : limits_(limits) {}
  // True: admitted, and counted as live until released.
  bool admit(const std::string& address, std::int64_t now_ms);
  void release(const std::string& address);
  std::size_t live() const { return live_total_; }
  std::size_t tracked() const { return windows_.size(); }

 private:
  struct Window {
    std::int64_t start_ms = 0;
    std::uint32_t count = 0;
  };
  RecoveryListenerLimits limits_;
  std::map<std::string, Window> windows_;
  std::map<std::string, std::size_t> live_;
  std::size_t live_total_ = 0;
};

// Accepts until the stop flag (seen within 30 ms) or an accept error; waits for its
// connection threads, then closes the socket.
void recovery_listener_loop(StopFlag stop, int listener, RecoveryServeHooks hooks,
                            RecoveryListenerLimits limits = {}, RecoveryClock clock = recovery_boot_clock());

// ---------------------------------------------------------------- decision

struct RecoveryLoopState {
  std::string last_room;
  std::uint64_t rotation = 0;
  std::map<std::string, std::int64_t> cooldowns;  // device id -> until (ms)
  std::uint64_t highest_round = 0;
  std::optional<std::int64_t> waiting_since;
};

struct RecoveryDecision {
  enum class Kind { kSettle, kWait, kJoin, kHost } kind = Kind::kSettle;
  std::string device_id;  // kJoin
  std::uint64_t round = 0;  // kHost
};

// The ranking of a hosting view: a host with members first, then the round, then the
// leader's id.
bool recovery_view_ranks_above(const View& a, const View& b);
// Views by sender id, so the election does not depend on the order they arrived.
std::vector<View> recovery_fresh_views(GroupRecoveryState& state, std::int64_t now_ms);
// Steps 5-7 of the decision over the fresh own view and the received views.
RecoveryDecision recovery_decide(RecoveryLoopState& loop, const View& own, const std::vector<View>& received,
                                 const Room& snapshot_room, const std::string& own_device_id, std::int64_t now_ms);
// The members to ask this pass, rotated, at most 8 (2 while following, leader first).
std::vector<std::pair<std::string, std::vector<std::string>>> recovery_candidate_list(
    RecoveryLoopState& loop, const std::map<std::string, std::vector<std::string>>& map, const View& own,
    const Room& room);
// The stored members and the devices discovery shows in the same room at their announced
// recovery port, never a device this one's user forgot: it still announces the room.
LanResult<std::map<std::string, std::vector<std::string>>> recovery_candidates(
    const Room& room, const std::string& own_device_id, DiscoveryShared& shared,
    const std::vector<std::string>& blocked = {});

// ---------------------------------------------------------------- the loop on a discovery run

// This device's view through the service context (captures the running session first).
LanResult<View> group_recovery_local_view(LanServiceContext& context, std::int64_t now_ms);
// The answering end's hooks over a service context.
RecoveryServeHooks recovery_serve_hooks(std::shared_ptr<LanServiceContext> context,
                                        RecoveryClock clock = recovery_boot_clock());
// Under the state lock: the stored members for the hub when hosting this room.
void group_recovery_publish_members(LanServiceContext& context);
// The command's body: back into the remembered group through the named member, or any.
struct DiscoveryCore;
LanStatus rejoin_lan_group(DiscoveryCore& core, const std::optional<std::string>& device_id);
// The thread "tessmark-group-recovery".
void lan_auto_recovery_loop(StopFlag stop, std::shared_ptr<LanServiceContext> context,
                            std::shared_ptr<DiscoveryShared> shared, std::shared_ptr<LanInvitationTable> invitations,
                            RecoveryClock clock = recovery_boot_clock());
// A discovery run's two recovery threads: the listener on `recovery_fd` (which it then owns)
// and the loop. Discovery calls it through `DiscoveryCore::start_recovery`.
struct RunningDiscovery;
void start_group_recovery_threads(RunningDiscovery& run, int recovery_fd);

}  // namespace tessmark::lan_sync

// Hosting a sync group: the listener on a port the system picks, the invitation link with
// this device's LAN address, the hub, and the hub thread that runs the host's own round at
// each interval and answers settings commands. The host's own store side (collecting its
// changes, applying what the group sent) comes in through HostRoundSeams.
//
//   start() -> hosting (listener thread + hub thread) -> stop(): both threads joined,
//   the socket closed, the hub marked stopped so late requests get "SYNC_STOPPED".
#pragma once
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "lan_sync/files/temp_root.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/live/live_text.h"
#include "lan_sync/net/lan_address.h"
#include "lan_sync/net/server.h"

namespace tessmark::lan_sync {

// A new path reference of the hosting device whose file goes to the group after its
// reservation: the change (without its file) and where the file is read from.
struct HostFileItem {
  SyncChange change;
  std::string path;
  std::string name;
};

// The hosting device's own member. `collect` gives the local changes to send for the
// effective scope; `apply` applies what the group sent (under the reply's scope) and
// answers how many it applied; `adopt_scope` makes the local session take a new scope.
// `attach` runs once in start(), before any thread, with the host's peer id. Absent seams
// send nothing and apply nothing.
struct HostRoundSeams {
  // Answers the records the host's store already exchanged in this room (a resumed session):
  // its edits of them go to the members that know them too.
  std::function<LanResult<std::vector<KnownRecord>>(const std::string& host_peer_id, const std::string& room)> attach;
  std::function<LanResult<std::vector<SyncChange>>(const SenderView& view)> collect;
  std::function<LanResult<std::uint64_t>(std::vector<SyncChange> changes, const SyncScope& scope)> apply;
  std::function<LanStatus(const SyncScope& scope)> adopt_scope;
  // These records (wire keys) as the host's store holds them, each as a whole change; a key
  // the store no longer has is left out.
  std::function<LanResult<std::vector<SyncChange>>(const std::vector<std::string>& keys, const SenderView& view)>
      rebuild;
  // The new path references the last `collect` found, taken once.
  std::function<std::vector<HostFileItem>()> collect_files;
  // The collected changes the hub took this round (a round the key limit ended: its first part).
  std::function<void(std::span<const SyncChange> changes)> routed;
};

struct HostedStatus {
  std::string state = "hosting";  // "hosting", then "error" after a failed round
  std::string local_peer_id;
  std::string invitation;  // the link: it carries the group secret, never log it
  std::string room_id;
  std::uint16_t port = 0;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::optional<std::int64_t> last_sync_at_ms;
  std::optional<std::string> error;
  std::uint64_t sent_changes = 0;
  std::uint64_t received_changes = 0;
};

// A remembered group hosted again: its secret (64 hex digits, never logged), this
// device's peer id in it and its members (device id -> peer id) for resumed joins.
struct HostResume {
  std::string secret_hex;
  std::string local_peer_id;
  std::map<std::string, std::string> members;
  ~HostResume() { secure_zero(std::span(reinterpret_cast<std::uint8_t*>(secret_hex.data()), secret_hex.size())); }
};

struct HostOptions {
  std::string device_name;
  std::optional<HostResume> resume;  // absent: a new group with a fresh secret and peer id
  std::uint32_t interval_seconds = 5;
  SyncScope scope = default_sync_scope();
  std::string bind_address = "0.0.0.0";
  HostRoundSeams seams;
  LanAddressSources address_sources;
  HubClock clock = hub_boot_clock();
  // A new latest live text addressed to this device, on the live-text thread.
  std::function<void(const StoredLiveText&)> on_live_text;
  // Every received text before it is shown (history saving); absent: nothing is recorded.
  std::function<LanResult<LiveRecordOutcome>(const std::vector<LiveText>&, const StopFlag&)> record_live_texts;
  // Received texts made paste items, on the live-text thread.
  std::function<void(const LiveRecordOutcome&)> on_history_changed;
  // Every status change (rounds, members, scope), on the thread that made it.
  std::function<void(const HostedStatus&)> on_status;
  std::shared_ptr<ConnectionErrorLog> errors;
  // The per-user LAN folder where the hub's file area (a temporary root) is made; empty:
  // the hub keeps no files and answers file requests "SYNC_FILE_NOT_READY".
  std::string lan_temp_folder;
  // A line for the application's log (the error output when unset); never a secret.
  std::function<void(const std::string&)> log;
};

// A settings command to the hub thread: one reply for each.
struct HostCommand {
  std::optional<ScopePatch> scope;
  std::optional<std::uint32_t> interval_seconds;
};

class HubHost {
 public:
  // Validates, binds, finds the LAN address and starts both threads; on a failure
  // nothing runs and the socket is closed.
  static LanResult<std::unique_ptr<HubHost>> start(HostOptions options);
  ~HubHost();
  HubHost(const HubHost&) = delete;
  HubHost& operator=(const HubHost&) = delete;

  void stop();
  HostedStatus status() const;
  // Sent to the hub thread, which runs a round first; the reply waits up to 30 s.
  LanStatus command(HostCommand command);
  void sync_now() { sync_now_.store(true); }
  std::shared_ptr<HubContext> context() const { return context_; }
  // The host's own live text to the listed members; the accepted entry also goes into the
  // host's own slot.
  LanResult<LiveText> submit_live_text(std::uint64_t revision, const std::vector<std::string>& targets,
                                       std::string text);
  std::optional<StoredLiveText> live_text() const { return live_slot_.get(); }
  // Of `targets`, the members whose live-text poll has fetched the text of `version`.
  std::vector<std::string> live_text_takers(std::uint64_t version, const std::vector<std::string>& targets) const;
  bool is_stopping() const { return stop_->load(); }

 private:
  HubHost() = default;
  void hub_loop();
  LanStatus host_round();
  // The session's key table is full: the hub starts the next session and the members come
  // back into it.
  LanStatus next_session();
  void expire_silent_members();
  void live_loop();
  // The host's own reserved files, staged into the hub's spool one after another.
  void files_loop();
  LanStatus send_own_file(HostFileItem& item);
  void publish(const std::function<void(HostedStatus&)>& change);

  struct Pending {
    HostCommand command;
    std::promise<LanStatus> reply;
  };

  std::shared_ptr<HubContext> context_;
  std::shared_ptr<LanTempRoot> files_root_;  // the hub's file area, removed with the host
  HostRoundSeams seams_;
  std::function<void(const HostedStatus&)> on_status_;
  mutable std::mutex status_mutex_;
  HostedStatus status_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> sync_now_{false};
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Pending> queue_;
  LiveTextSlot live_slot_;
  std::function<void(const StoredLiveText&)> on_live_text_;
  std::function<LanResult<LiveRecordOutcome>(const std::vector<LiveText>&, const StopFlag&)> record_live_texts_;
  std::function<void(const LiveRecordOutcome&)> on_history_changed_;
  std::thread listener_;
  std::thread live_thread_;
  std::thread hub_thread_;
  std::mutex files_mutex_;
  std::condition_variable files_cv_;
  std::deque<HostFileItem> files_queue_;
  std::thread files_thread_;
  bool stopped_ = false;
  std::vector<SyncChange> carried_;  // the round the key limit refused; hub thread only
};


}  // namespace tessmark::lan_sync

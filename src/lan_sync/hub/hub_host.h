// Hosting a sync group: the listener on a port the system picks, the invitation link with
// this device's LAN address, the hub, and the hub thread that runs the host's own round at
// each interval and answers settings commands. The host's own store side (collecting its
// changes, applying what the group sent) comes in through a HostRoundStore.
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

// Records of the host's store rebuilt whole: paste items and OCR records as changes, path
// references as file items whose file the host itself stages.
struct HostRebuilt {
  std::vector<SyncChange> changes;
  std::vector<HostFileItem> files;
};

// The hosting device's own member: its store takes part in each round like a member's, in
// process. `attach` runs once in start(), before any thread, with the host's peer id; every
// other call comes from the hub thread. Without one the host sends nothing and applies nothing.
// The application's is made by session/store_side.h: record_host_round_store.
class HostRoundStore {
 public:
  virtual ~HostRoundStore() = default;
  // Answers the records the host's store already exchanged in this room (a resumed session):
  // its edits of them go to the members that know them too.
  virtual LanResult<std::vector<KnownRecord>> attach(const std::string& host_peer_id, const std::string& room) = 0;
  // The local changes to send for the effective scope.
  virtual LanResult<std::vector<SyncChange>> collect(const SenderView& view) = 0;
  // Applies what the group sent (under the reply's scope); answers how many it applied.
  virtual LanResult<std::uint64_t> apply(std::vector<SyncChange> changes, const SyncScope& scope) = 0;
  // The local session takes a new scope.
  virtual LanStatus adopt_scope(const SyncScope& scope) = 0;
  // These records (wire keys) as the host's store holds them, each whole; a key the store no
  // longer has is left out.
  virtual LanResult<HostRebuilt> rebuild(const std::vector<std::string>& keys, const SenderView& view) = 0;
  // The new path references the last `collect` found, taken once.
  virtual std::vector<HostFileItem> collect_files() = 0;
  // The collected changes the hub took this round (a round the key limit ended: its first part).
  virtual void routed(std::span<const SyncChange> changes) = 0;
  // The host's history has a slice still to send; `history_hold` keeps the next one back while
  // the members have not taken the last.
  virtual bool history_more() { return false; }
  virtual void history_hold(bool /*hold*/) {}
  // A member came into this hosting that the hub relaying the host's records to it may have
  // left without them: the history, if the rule sends one, goes again from its oldest record,
  // and after a failover the edits the gone hub took of this device last go again, but not of
  // the keys in `waiting`: the log holds a member's change of them this store has not applied
  // yet, newer than the edit.
  virtual void history_again(const std::set<std::string>& /*waiting*/) {}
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
  std::shared_ptr<HostRoundStore> own_store;  // absent: the host sends and applies nothing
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
  // There are members and they took everything the host's last round logged.
  bool members_took_last_round();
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
  std::shared_ptr<HostRoundStore> own_store_;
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
  std::uint64_t logged_to_ = 0;      // the log's end after the host's last changes; hub thread only
};


}  // namespace tessmark::lan_sync

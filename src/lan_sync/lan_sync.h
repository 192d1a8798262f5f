// How one round goes from a member's collection through the hub to the applies: ROUND.md.
// LAN sync: the managed states (the sync session, files dropped onto peers, discovery),
// the transfer recipients it offers the automation tools,
// the device name and the connection-error log the session keeps. The wire format
// (wire/) and the transport (net/) stay inside this folder.
#pragma once
#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "lan_sync/wire/failure_code.h"
#include "support/json.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace tessmark::storage {
class StorageState;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::lan_sync {

class HubHost;
class LanFileService;  // lan_sync/files/transfer_service.h

// At start: files of receives that a killed instance left unfinished are rolled back
// (removed unless the store registers them) and their ledger entries cleared, and received
// images an apply published but never committed are removed. Silent.
void lan_receive_recover_store(storage::StorageState& store);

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

// Counts of the last selection of records for sending.
struct SelectionReport {
  std::uint32_t eligible = 0;
  std::uint32_t skipped_existing = 0;
  std::uint32_t skipped_category = 0;
  bool operator==(const SelectionReport&) const = default;
};

// One file arriving at this device, as the status lists it.
struct IncomingFileStatus {
  std::uint64_t sequence = 0;
  std::string peer_id;
  std::optional<std::string> peer_name;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  std::string phase;  // "receiving", "paused", "saving", "failed", then "received"
  std::optional<std::string> error;
  // Where a received file was saved (phase "received").
  std::optional<std::string> path;
  bool operator==(const IncomingFileStatus&) const = default;
};

struct LanHistoryProgress {
  std::uint64_t synced = 0;
  std::uint64_t total = 0;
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
  // Records of this session left out of a cycle or an apply ("<key>: <reason>"), newest
  // last, at most kLanWarningsKept; and the parts both sides had edited since the baseline.
  std::vector<std::string> warnings;
  std::uint64_t conflicts = 0;
  // Kept by the running session (lan_sync/session): the group's coordinator and link, the
  // last successful exchange (Unix ms) and the counts and warnings of the session.
  std::optional<std::string> coordinator_peer_id;
  std::optional<std::int64_t> last_sync_at;
  // A member whose coordinator has not answered for two intervals and 5 s: the session
  // still tries to reach it, and says so ("hostLost" in the status).
  bool host_lost = false;
  std::uint64_t sent_changes = 0;
  std::uint64_t received_changes = 0;
  std::vector<std::string> file_warnings;
  std::optional<SelectionReport> selection_report;
  // This device's records that existed before it entered the group (sent when the rule
  // includes them): how many the group took so far of how many, over every session they need.
  LanHistoryProgress history;
};

// A snapshot of the sync status; `scope` always holds a whole scope in wire form
// ("selection", then the 25 category switches).
struct LanSyncStatus {
  std::string state = "stopped";
  std::optional<std::string> local_peer_id;
  std::uint32_t interval_seconds = 5;
  std::vector<LanPeer> peers;
  Json scope;
  std::vector<std::string> warnings;
  std::uint64_t conflicts = 0;
  std::string device_name;
  std::optional<std::string> coordinator_peer_id;
  std::optional<std::string> invitation;
  std::optional<std::int64_t> last_sync_at;
  bool host_lost = false;  // written as "hostLost" when true
  std::optional<std::string> error;
  std::uint64_t sent_changes = 0;
  std::uint64_t received_changes = 0;
  std::vector<std::string> file_warnings;
  std::vector<IncomingFileStatus> incoming_files;  // filled by the status command
  std::optional<std::uint64_t> file_session;
  std::optional<bool> active_file_transfers;
  std::optional<SelectionReport> selection_report;
  LanHistoryProgress history;  // written as "history" when there is one
};

// The status as "lan-sync-status" carries it and the LAN commands answer it: compact,
// keys in fixed order, absent values as null except the three keys left out.
std::string serialize_lan_sync_status(const LanSyncStatus& status);

struct SessionRuntime;  // lan_sync/session: the running member session's threads
struct PausedLanSession;

// True on a thread while it applies received changes: its record writes are no local
// changes to send at once (else apply, echo and round would form a loop).
bool lan_sync_applying_on_this_thread();
class LanSyncApplyScope {
 public:
  LanSyncApplyScope();
  ~LanSyncApplyScope();
  LanSyncApplyScope(const LanSyncApplyScope&) = delete;
  LanSyncApplyScope& operator=(const LanSyncApplyScope&) = delete;

 private:
  bool previous_;
};

inline constexpr std::size_t kLanWarningsKept = 50;
struct DropFileState;
struct LanSyncState;
// What an apply or a cycle left out and how many conflicts it settled, into the session
// status (older warnings drop out past kLanWarningsKept).
void lan_sync_note_outcome(LanSyncState& state, const std::vector<std::pair<std::string, std::string>>& left_out,
                           std::uint64_t conflicts);

// The changes this device sent and received over every session and launch, kept in
// "lan-sync-counts.json" in the data folder. Sessions count from 0; each session's last
// counts are added in when another session (or the same one, counting again from 0) is
// seen. Under the state's `mutex`.
struct LanChangeTotals {
  std::string path;  // empty: not kept on disk
  std::uint64_t base_sent = 0, base_received = 0;
  std::string source;  // the session counted now ("m:" member, "h:" hosting, and its peer id)
  std::uint64_t live_sent = 0, live_received = 0;
  std::uint64_t written_sent = 0, written_received = 0;
  std::int64_t written_ms = 0;
  std::uint64_t sent() const { return base_sent + live_sent; }
  std::uint64_t received() const { return base_received + live_received; }
};
void lan_change_totals_load(LanChangeTotals& totals, const std::string& data_dir);
// The data folder moved: later writes go there.
void lan_change_totals_relocate(LanChangeTotals& totals, const std::string& data_dir);
// Takes a running session's counts; written to disk at most every 2 s (`flush`: now).
void lan_change_totals_observe(LanChangeTotals& totals, const std::string& source, std::uint64_t sent,
                               std::uint64_t received, bool flush = false);

struct LanSyncState {
  std::mutex mutex;
  mutable LanChangeTotals totals;  // observed by status reads, all under `mutex`
  // Held from the copy of a status to its "lan-sync-status" event, so events leave in the
  // order of their copies; taken before `mutex`, never while holding it.
  std::mutex emit_mutex;
  // Set by record-changing commands after a change; the session worker takes it back.
  std::atomic<bool> local_changes_pending{false};
  // Raised by a member whose coordinator started its next session: the recovery loop's next
  // pass (the rejoin) starts at once instead of at its 2 s beat.
  std::atomic<bool> rejoin_now{false};
  LanSession session;
  std::string network_status = "idle";
  std::shared_ptr<ConnectionErrorLog> connection_errors = std::make_shared<ConnectionErrorLog>();
  // Serialises start, join and stop; taken before `mutex`, never while the hub calls back
  // nor by a session's own threads.
  std::mutex operation_mutex;
  // The hosted group while this device hosts one (under `mutex`); its invitation link.
  std::shared_ptr<HubHost> hosted;
  std::optional<std::string> invitation;
  // The program's own clipboard text write, for received live text and paths; set by the
  // application's wiring (the clipboard belongs to clipboard collection, which skips it).
  std::function<std::expected<void, std::string>(const std::string& text)> write_clipboard_text;
  // The running session (under `mutex`) and the data a stopped session left for a resume
  // of the same group on the same store (under `paused_mutex`).
  std::shared_ptr<SessionRuntime> runtime;
  std::mutex paused_mutex;
  std::shared_ptr<PausedLanSession> paused;
  // The per-user folder of the LAN temporary roots (set once at start-up, swept there);
  // empty: no file area, files are refused.
  std::string lan_temp_folder;
  // A member's road for its own live text (revision, targets, text) to the coordinator, set
  // by every member session (under `mutex`): the accepted entry's source and version.
  std::function<std::expected<std::pair<std::string, std::uint64_t>, LanError>(
      std::uint64_t revision, const std::vector<std::string>& targets, const std::string& text)>
      member_live_text;
  // What the member session last received as live text, in its written form (null:
  // nothing yet); set with `member_live_text` (under `mutex`).
  std::function<Json()> member_live_text_read;
  // The drop area, swept when a session is stopped or replaced (set at start-up).
  std::weak_ptr<DropFileState> drops;
  // The running session's file side (outgoing transfers by hand), made on first use for
  // the session or hosted group it was made for (under `mutex`).
  std::shared_ptr<LanFileService> file_service;
  std::weak_ptr<void> file_service_owner;
  // The running session's incoming-file progress, newest first (under `mutex`; the reader
  // takes the session's own list lock after it).
  std::function<std::vector<IncomingFileStatus>()> incoming_files;
  // Told the coordinator's peer id when the coordinator refused this member as a device its
  // user forgot (set by the discovery wiring, under `mutex`); called on the session's thread.
  std::function<void(const std::string& coordinator_peer_id)> removed_by_host;
};

class LanTempRoot;  // files/temp_root.h
// One file the window is streaming into the drop area (files/drop_files.h).
struct LanDropEntry {
  UniqueFd file;  // the spool file, write only; closed once finished or stranded
  std::string peer;  // the local peer id of the session the drop was begun under
  std::string directory;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t written = 0;  // also the offset the next chunk must carry
  bool finished = false;
};
// Files dropped onto the window, held as private copies until they are sent or discarded.
struct DropFileState {
  DropFileState();
  ~DropFileState();
  std::mutex mutex;
  bool poisoned = false;  // a holder of `mutex` failed midway
  std::unique_ptr<LanTempRoot> root;  // kind "drops", held while drops exist
  std::map<std::string, LanDropEntry> entries;  // by drop id
  std::uint64_t reserved_bytes = 0;
};

struct DiscoveryCore;  // discovery/discovery_state.h
// Discovery's managed state: the LAN setting, the running discovery and what the status
// shows while none runs.
struct DiscoveryState {
  std::shared_ptr<DiscoveryCore> core;
};
std::shared_ptr<DiscoveryState> make_discovery_state();

// Device name from "lan-device-name.txt", else $COMPUTERNAME / $HOSTNAME, else "Tessmark · linux".
std::string lan_device_name(const std::string& data_dir);
// A stopped session that shows the device name; the sending selection starts empty.
std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir);

// Copies the status under the state's lock.
LanSyncStatus lan_sync_status_locked_copy(LanSyncState& state);
// The same with the state's lock held by the caller; `scope` as stored.
LanSyncStatus lan_sync_status_of(const LanSyncState& state);

// The session state (device name from the context's data directory), the file drops
// and discovery.
void manage_lan_sync(app::AppContext& context);
// join_lan_sync: a member session joined by link.
Result<void> register_lan_session_commands(commands::Dispatcher& dispatcher);
// The transfer commands: sending a path or a record, its progress, pause and cancel, and
// the descriptions of files before they are sent.
Result<void> register_lan_transfer_commands(commands::Dispatcher& dispatcher);
// Ends a running session and joins its threads; for the application's shutdown.
void lan_sync_shutdown(LanSyncState& state);

// ---- transfer recipients: the devices a transfer goes to ----

// The recipients choice of device transfer: every connected device, or the listed ones.
struct Target {
  bool all = true;
  std::vector<std::string> device_ids;  // only when `all` is false
  bool operator==(const Target&) const = default;
};

// What the transfer tools read of the LAN session: its state, the local peer id and the
// connected peers' ids in the session's order.
struct LanStatusCopy {
  std::string state = "stopped";
  std::optional<std::string> local_peer_id;
  std::vector<std::string> peer_ids;
  std::vector<std::string> peer_names;  // beside peer_ids
};
// A copy taken under the LAN state's lock; a stopped session without one.
LanStatusCopy lan_sync_status_copy(app::AppContext& app);

inline constexpr const char* kNoDeviceConnection = "No active device connection; connect devices in Tessmark first";

struct TransferRecipients {
  std::string local_peer_id;
  std::vector<std::string> device_ids;  // in the target's order
};
// The devices a target names among those connected now, never all of them in place of a
// selection that does not fit; the error is the text a caller answers.
std::expected<TransferRecipients, std::string> resolve_transfer_recipients(const LanStatusCopy& status,
                                                                          const Target& target);

// ---- live text this device sends

// Hands `text` stamped `revision` to the coordinator of the running session named by
// `local_peer_id` (the hub in this process while hosting) and keeps the accepted entry as
// this device's latest live text; the version the coordinator gave it.
std::expected<std::uint64_t, std::string> lan_live_text_submit(LanSyncState& state, const std::string& local_peer_id,
                                                               std::string text, std::vector<std::string> targets,
                                                               std::uint64_t revision);
// Of `targets`, the devices that took the live text of `version` within `wait`: while
// hosting, the members whose poll fetched it; a member's text is known only to have been
// accepted by the coordinator for its targets (the answer names no takers).
std::vector<std::string> lan_live_text_takers(LanSyncState& state, const std::string& local_peer_id, std::uint64_t version,
                                              const std::vector<std::string>& targets, std::chrono::milliseconds wait);
// The next revision stamp (Unix ms, strictly rising within the run) after `last`.
std::uint64_t lan_next_live_text_revision(std::uint64_t& last);

// ---- files this device sends by hand, one request id each

// What may be sent: a local absolute path ("//" and "://" refused) of a regular file (never
// a folder, link, FIFO or device) whose name the LAN file rules accept. Its name and size,
// or "SYNC_FILE_UNAVAILABLE", "SYNC_FILE_NOT_REGULAR", "SYNC_FILE_INVALID".
std::expected<std::pair<std::string, std::uint64_t>, std::string> lan_check_sendable_file(const std::string& path);

struct LanFileTaskReceipt {
  std::string peer_id;
  std::uint64_t bytes = 0;
  bool complete = false;
  std::optional<std::string> error;
};
// One outgoing file as its sender sees it: "preparing", "sending", "receiving" (the hub
// has it), then "complete" once every receiver confirmed, or "failed" / "cancelled".
struct LanFileTaskSnapshot {
  std::string phase;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t prepared_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  bool upload_required = false;
  std::vector<LanFileTaskReceipt> receipts;
  bool paused = false;
  std::optional<std::string> error;
};

// Sends the file at `path` to `targets` through the running group of `local_peer_id`,
// under `request_id`; success once the hub holds it. "SYNC_INVALID_DATA",
// "SYNC_NOT_RUNNING", "SYNC_SESSION_EXPIRED", "SYNC_TRANSFER_INVALID_TARGET",
// "SYNC_TRANSFER_BUSY", "SYNC_TRANSFER_CANCELLED" or the failure of the send.
std::expected<void, std::string> lan_run_file_task(LanSyncState& state, const std::string& local_peer_id,
                                                   const std::string& path, const std::vector<std::string>& targets,
                                                   const std::string& request_id);
// The task of `request_id` (none before its first run), with the receivers' progress as
// the hub reports it. "SYNC_SESSION_EXPIRED" for another session.
std::expected<std::optional<LanFileTaskSnapshot>, std::string> lan_file_task_snapshot(
    LanSyncState& state, const std::string& local_peer_id, const std::string& request_id);
// Cancels the task of `request_id` at the hub and here; a complete one stays complete.
std::expected<void, std::string> lan_file_task_cancel(LanSyncState& state, const std::string& local_peer_id,
                                                      const std::string& request_id);

}  // namespace tessmark::lan_sync

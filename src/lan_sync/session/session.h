// The member side of a running sync session: its data record, the commands its worker
// takes, the shared parts its threads use, and the store interface through which the store
// side (readers, appliers, file steps) plugs in. Sockets go through lan_sync/net.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lan_sync/data/apply.h"
#include "lan_sync/data/three_way.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/live/live_text.h"
#include "lan_sync/net/connection.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/wire/offer.h"
#include "lan_sync/wire/scope_rules.h"
#include "lan_sync/wire/messages.h"
#include "records/lan_capture.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "support/channel.h"
#include "support/undo_journal.h"

namespace tessmark::lan_sync {

// ---------------------------------------------------------------- session data

// The selection the session collects under, with the collector's last summary and marks.
struct SelectionPart {
  SelectionRule rule = default_selection_rule();
  std::optional<SelectionReport> summary;
  std::map<std::pair<std::string, std::string>, std::uint64_t> marked;  // (kind, id) -> collector's value
  std::uint64_t number = 0;
};

// What the session last exchanged for one change key. `baseline` is the state both sides
// agreed on (the three-way merge reads it); an emptied entry stops later applies of the key.
struct SessionEntry {
  enum class State : std::uint8_t { kNone = 0, kRecorded = 1, kEmptied = 2 };
  std::string local_id;
  State state = State::kNone;
  std::optional<RecordSnapshot> baseline;
  bool operator==(const SessionEntry&) const = default;
};

using GroupKeyRow = records::LanGroupKey;

// One upload registry per session; file readers end with "SYNC_STOPPED" once it stops.
struct LanUploadRegistry {
  std::mutex mutex;
  std::map<std::string, std::string> uploads;
  std::atomic<bool> stop{false};
};
std::shared_ptr<LanUploadRegistry> lan_upload_registry_new();

// The files of one one-time transfer received so far, by their place in the transfer:
// (path, display name).
struct PendingTransferFiles {
  std::string group_key;
  std::map<std::uint64_t, std::pair<std::string, std::string>> files;
};

// The parts of one record this device sent, each with the cursor of the coordinator's
// answer to that send (0: not sent). The coordinator had logged every change at or below
// that cursor before it took the send.
inline constexpr std::size_t kSentPartCount = 10;
struct SentParts {
  std::array<std::uint64_t, kSentPartCount> answered{};
  std::vector<std::string> notes;  // notes sent of the record meanwhile (their echoes are no conflict)
};

// The store side of a session (session/store_side.cpp): the exporter's and the appliers'
// key maps, baselines and ledgers.
struct StoreSide;

// The favourite, group, tags and pins of a record this device sent last, each with when.
template <class T>
struct OwnPart {
  T value;
  SteadyClock::time_point at;
};
struct OwnParts {
  std::optional<OwnPart<bool>> favorite;
  std::optional<OwnPart<GroupChange>> group;
  std::optional<OwnPart<std::vector<std::string>>> tags;
  std::optional<OwnPart<SyncPins>> pins;
};

struct LanSessionData {
  SelectionPart selection;
  std::string device_id;
  std::vector<GroupKeyRow> saved_group_keys;
  std::shared_ptr<LanUploadRegistry> upload_registry;
  bool tables_dropped = false;
  std::int64_t resend_written_ms = 0;  // when lan-sync-resend.json was last written
  std::int64_t resend_delivered_ms = 0;  // the last round taken whole: written by the session's end at the latest
  std::vector<std::string> file_warnings;  // newest 20
  // The parts a received group changes: each keeps an undo journal while the group is open
  // (lan_session_data_journal lists them).
  JournaledMap<std::map<std::string, std::string>> ocr_key_by_id, paste_key_by_id, path_key_by_id;
  JournaledMap<std::map<std::string, SessionEntry>> ocr_by_key;
  JournaledMap<std::unordered_map<std::string, SessionEntry>> paste_by_key, path_by_key;
  JournaledSet<std::set<std::string>> known_ocr_ids, known_paste_ids, known_path_ids;
  JournaledSet<std::set<std::string>> pending_ocr_updates;
  JournaledSet<std::set<std::string>> one_time_keys;
  std::deque<PendingTransferFiles> pending_transfer_groups;  // oldest first, at most 32
  // By key: what was sent and not yet passed by the cursor.
  std::unordered_map<std::string, SentParts> sent_parts;
  // By key: the note this device sent last and when. Another device's note that replaces it
  // within kOwnNoteWindow was written without it, so this device's note lost a conflict.
  std::unordered_map<std::string, std::pair<std::string, SteadyClock::time_point>> own_notes;
  // Another device's note that met one of these, told at the next answer: by then this
  // device has sent its own again if its edit still stands, and what the store keeps says
  // which one yielded.
  struct NoteMeeting {
    std::string kind, record_id, key, own, theirs;
    SteadyClock::time_point own_sent;
  };
  std::vector<NoteMeeting> note_meetings;
  // The meetings told, while their own note is within kOwnNoteWindow: the same note sent again
  // (after a failover) tells nothing twice.
  std::vector<NoteMeeting> told_meetings;
  // By key, as own_notes for the other organisation parts: another device's value taken over
  // one sent within kOwnNoteWindow was written without it, and the user is told.
  std::unordered_map<std::string, OwnParts> own_parts;
  // The own records older than this were marked to be sent as this device's history when it
  // entered the group (0: none); carried into the group's next sessions until they all went.
  std::int64_t history_before_ms = 0;
  bool history_new = false;      // begun by this session: the group had none of it yet
  bool history_counted = false;  // this session's first collection counted what is left of it
  // The history goes a slice a round, oldest first: after this record, until none is left.
  records::LanOwnRecordMark history_next;
  // history_next as of the last round the coordinator took whole: a session that ends with
  // one unconfirmed and cannot be resumed goes on from here.
  records::LanOwnRecordMark history_whole;
  bool history_all_marked = false;
  // Of the history taken next, what the progress counted already: a session carried on from a
  // time sends that millisecond's records again, the ones taken before with them.
  std::uint64_t history_resent = 0;
  bool history_unsent = false;  // the hosting device's: some of it still waits for the group
  // Since when this launch's sessions in the room have sent this device's records (0: none).
  std::int64_t own_sent_since_ms = 0;
  // A resumed join answered by another host (a failover): the own records made since then go
  // again whole, as the gone hub may not have relayed them, marked inside a collection after
  // its edits (WholeAgain) and kept until a round that carried them was taken.
  std::optional<std::int64_t> own_again_since;
  // The same with a history: from the next collection the history goes again from its oldest
  // record on the kept store side (history_again), each slice's records losing their baseline
  // as the slice is marked inside the collection (history_again_whole), so they go whole.
  bool history_again = false;
  bool history_again_whole = false;
  // A failover: the edits of the rounds the gone host took last go out again at the first
  // round, as it may have died before the others read them (SessionStore::begin_session).
  bool delivered_again = false;
  // The store side of this room's sessions, kept with the data: a resumed session knows the
  // records of the earlier ones, so their edits travel.
  std::shared_ptr<StoreSide> store_side;
};
inline constexpr std::chrono::seconds kOwnNoteWindow{30};

// Opens the undo journal of every part of `data` a received group changes.
inline void lan_session_data_journal(LanSessionData& data, UndoJournal& journal) {
  for (auto* m : {&data.ocr_key_by_id, &data.paste_key_by_id, &data.path_key_by_id}) journal.watch(*m);
  journal.watch(data.ocr_by_key);
  journal.watch(data.paste_by_key);
  journal.watch(data.path_by_key);
  for (auto* s : {&data.known_ocr_ids, &data.known_paste_ids, &data.known_path_ids, &data.pending_ocr_updates,
                  &data.one_time_keys})
    journal.watch(*s);
}

struct PausedLanSession {
  std::string resume_key;  // the room identity of the group
  std::string database_path;
  LanSessionData data;
  // The coordinator started its next session (the key limit): the next one here starts
  // fresh, knowing none of the ended one's records, and sends again what was made here
  // since this time.
  std::optional<std::int64_t> next_session_since;
  std::string coordinator_peer_id;  // the host it was with; empty for this device's own hosting
};

// ---------------------------------------------------------------- collection and apply

// A local file that travels beside its change (a new path reference).
struct FileItem {
  SyncChange change;
  std::string source_path;
  bool from_backup = false;
  std::string file_name;
};

// One record the collector picked: the entry to keep under its key, and its change.
struct CollectedItem {
  SessionEntry entry;
  std::string key;
  std::string local_id;
  std::string file_name;  // path references: shown in a file warning
  std::optional<SyncChange> change;
};

struct KindCollection {
  std::vector<std::string> known_ids;
  std::vector<std::string> emptied_ids;
  std::vector<CollectedItem> items;
};

struct CollectionResult {
  KindCollection ocr, paste, path;
  std::set<std::string> pending_ocr_updates;
};

struct CollectedChanges {
  std::vector<SyncChange> changes;
  std::vector<FileItem> files;
  // The changes from here on are records sent again whole (WholeAgain), after every edit.
  std::size_t whole_from = 0;
  std::uint64_t history_marked = 0;  // of them, the history slice marked
};

// What a collection sends again whole after a failover: the own records made since a time and
// the next slice of a history sent again. Marked in the collection's write transaction once its
// regular pass took the edits waiting, so those go as edits to every holder, not folded into a
// copy the hub passes only to the members that lack it.
struct WholeAgain {
  std::optional<std::int64_t> since_ms;
  bool history_slice = false;
};

// The summary of one applied received change.
struct LanApplyOutcome {
  std::string record_id;
  std::vector<std::string> archived_ids;
  std::vector<std::string> other_ids_a, other_ids_b;
  std::uint64_t counter_a = 0, counter_b = 0;
  bool created = false;
  bool synced_clipboard = false;
  std::uint8_t kind = 0;  // 0 OCR, 1 text paste, 2 image paste, 3 path reference
  // The group's note that yielded to one made here while the group could not have it
  // (empty: the group had none).
  std::optional<std::string> lost_note;
  TakenParts taken;  // the favourite, group, tags and pins the apply wrote from the change
};

// Nothing applied, the failure, or what was applied.
using ApplyResult = std::variant<std::monostate, LanError, LanApplyOutcome>;

// The OCR applier's answer: already present, or the new state with its outcome.
struct OcrApplied {
  bool already_present = false;
  std::optional<RecordSnapshot> state;
  std::optional<LanApplyOutcome> outcome;
};

struct ReceivedClipboardSeams;

// A session's received files, as the file transfer fills them in once the session starts
// (session/incoming_files.cpp: lan_wire_member_files).
class SessionReceivedFiles {
 public:
  virtual ~SessionReceivedFiles() = default;
  // Fetches the file of a waiting path-file change; "complete" arrives as a ready-file
  // command.
  virtual LanStatus start(const std::string& key) = 0;
  // The file of a received path-file change, stored under the data directory through the
  // receive ledger once its bytes have arrived; none before that.
  virtual LanResult<std::optional<StagedFile>> staged(const SyncChange& change) = 0;
  // Tells the hub that the file of a delivered path-file change is here already (the record
  // was received before), off the worker's thread; nothing is fetched.
  virtual void confirm_held(const std::string& /*key*/) {}
};

// The store side of the exchange: what the session collects from the record store and how
// received changes reach it. The application's is RecordSessionStore (session/store_side.h).
class SessionStore {
 public:
  // Undoes the appliers' own bookkeeping since it was taken.
  class SavedBookkeeping {
   public:
    virtual ~SavedBookkeeping() = default;
    virtual void restore() = 0;
  };

  virtual ~SessionStore() = default;

  // Reads and empties the change tables inside the round's write transaction and picks
  // the records to send under `rule`; may reset `selection` (a copy).
  virtual storage::StorageResult<CollectionResult> prepare_selection(SelectionPart& selection,
                                                                     const SelectionRule& rule,
                                                                     const LanSessionData& data,
                                                                     storage::Connection& conn) = 0;
  // The file a new path reference sends: (path, is the backup copy).
  virtual storage::StorageResult<std::pair<std::string, bool>> read_path_file(storage::StorageState& store,
                                                                              const CollectedItem& item) = 0;
  // Refuses a received paste text over the store's limit, before any applier runs.
  virtual storage::StorageResult<void> check_paste_text_limit(const SyncChange& change) = 0;
  // Each applier runs its own write transaction (a savepoint when the received changes
  // share one). An OCR change: answers the new applier baseline; `created_files` lists files
  // it made, removed again should it fail.
  virtual storage::StorageResult<OcrApplied> apply_ocr(storage::StorageState& store, const std::string& local_id,
                                                       const std::optional<RecordSnapshot>& prior,
                                                       const SyncChange& change,
                                                       std::vector<std::string>& created_files) = 0;
  // A paste change (text or image); keeps the session data's entry of its key in step.
  virtual ApplyResult apply_paste(LanSessionData& data, storage::StorageState& store, const SyncChange& change) = 0;
  // A path reference with its received file (staged_file); without the file it waits.
  virtual ApplyResult apply_path(LanSessionData& data, storage::StorageState& store, const SyncChange& change) = 0;
  // Before received changes share one transaction: how to put the appliers' own
  // bookkeeping back as it was, should that transaction fail to commit (none: nothing kept).
  // What changes from then on is noted; once the answer goes without a restore, it stands.
  virtual std::unique_ptr<SavedBookkeeping> remember_bookkeeping() = 0;
  // Once the session's data is ready, fresh or resumed: the store side takes up what the data
  // kept of earlier sessions, or leaves its own state in the data.
  virtual LanStatus begin_session(LanSessionData& data) = 0;
  // The coordinator took everything collected so far.
  virtual void collection_delivered() = 0;
  // Inside the collection's transaction, after its regular pass and the marks of WholeAgain:
  // the own records the change tables hold as new lose their exporter baseline, so the next
  // pass sends them whole; not those `regular` sent new (they went whole already).
  virtual storage::StorageResult<void> forget_marked_baselines(storage::Connection& /*conn*/,
                                                               const CollectionResult& /*regular*/) {
    return {};
  }
  // Makes the received changes applied so far durable, where the appliers left their
  // commits' sync to the end of the batch; runs before the batch is acknowledged.
  virtual LanStatus sync_applied(storage::StorageState& store) = 0;
  // The local file of an applied record for the synced clipboard; none for a text item.
  virtual storage::StorageResult<std::optional<std::string>> resolve_clipboard_path(storage::StorageState& store,
                                                                                    const LanApplyOutcome& outcome) = 0;
  // This store holds the path reference of another device's `key` already, with its file (a
  // restart lost the session's knowledge of it, not the record).
  virtual bool holds_received_path(const std::string& /*key*/) { return false; }

  // Fetches the file of a waiting path-file change through the received files. Without
  // them the change stays pending, since a path reference is never applied without its file.
  LanStatus start_incoming_file(const std::string& key);
  // The received file of a path-file change; none without the received files.
  LanResult<std::optional<StagedFile>> staged_file(const SyncChange& change);
  void confirm_held_file(const std::string& key);
  void set_received_files(std::shared_ptr<SessionReceivedFiles> files) { received_files_ = std::move(files); }

  // Where received paths go on the clipboard; absent: the application's (tests set it).
  std::shared_ptr<const ReceivedClipboardSeams> clipboard;

 private:
  std::shared_ptr<SessionReceivedFiles> received_files_;
};

// ---------------------------------------------------------------- commands and shared parts

struct ScopeChange {
  ScopePatch patch;
  std::optional<std::uint32_t> interval_seconds;
};

// The change that describes a transferred item, and the staged copy of its file.
struct PreparedTransfer {
  SyncChange change;
  std::string staged_path;  // empty without a file
};

struct FileJob {
  std::string transfer_id;
  std::vector<std::string> targets;
  // Builds the change that describes the item and stages its file (the transfer
  // commands' preparation; they alone choose which paths may be read).
  std::function<LanResult<PreparedTransfer>()> prepare;
};

// Progress of one device-to-device transfer, by transfer id.
struct TransferEntry {
  std::string state;  // "sending", then "sent"
  std::string file_name;
  std::uint64_t bytes = 0;
  std::vector<std::string> targets;
};
inline constexpr std::size_t kUploadChunk = 524'288;

// A command for the worker; it gets exactly one reply, its outcome.
struct SessionEvent {
  Sender<LanStatus> reply;
  std::optional<FileJob> file_job;
  std::optional<std::string> ready_file_key;
  std::optional<ScopeChange> scope_change;
  // Only wakes the worker to look at the coordinator's cursor at once; no reply.
  bool cursor_moved = false;
};

struct IncomingFileEntry {
  SyncEvent event;
  std::string status = "pending";  // pending, receiving, complete, saved, failed
  std::optional<std::string> peer_name;
};

struct LanSessionShared {
  std::uint64_t instance = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<storage::StorageState> store;
  std::string database_path;
  std::mutex incoming_mutex;
  std::map<std::string, IncomingFileEntry> incoming_file_table;
  std::mutex incoming_queue_mutex;
  std::deque<std::pair<std::string, IncomingFileStatus>> incoming_file_queue;
  std::mutex handles_mutex;
  std::vector<std::thread> worker_handles;
  std::atomic<bool> receive_worker_active{false};
  std::mutex outgoing_mutex;
  std::deque<FileItem> outgoing_file_queue;
  std::atomic<bool> send_worker_running{false};
  std::mutex transfers_mutex;
  std::map<std::string, TransferEntry> transfers;
  Sender<SessionEvent> commands;
  // The coordinator's change sequence as its last live-text answer gave it: past the
  // worker's cursor, something (a sent file, a change) waits there.
  std::atomic<std::uint64_t> coordinator_cursor{0};
};
std::shared_ptr<LanSessionShared> lan_session_shared_new();

// What a session's threads send on; all of it is shared with the runtime.
struct SessionLink {
  sockaddr_storage coordinator{};
  Key32 secret{};
  std::string local_peer_id;
  std::string coordinator_peer_id;
  StopFlag stop;
  // When the heartbeat was last answered as a member (steady clock, ns since its epoch).
  std::shared_ptr<std::atomic<std::int64_t>> heartbeat_answered = std::make_shared<std::atomic<std::int64_t>>(0);
  ExchangeOptions options() const;
};

// The running session: its flags, shared parts and threads. Shutting it down raises the
// stop flags and joins every thread it started.
struct SessionRuntime {
  StopFlag stop;
  std::shared_ptr<std::atomic<bool>> sync_now;
  std::shared_ptr<LanSessionShared> shared;
  std::vector<std::thread> threads;  // live text (when plugged), heartbeat, worker
  // Where the session's file requests go; its file side once one is made (dropped with it).
  SessionLink link;
  std::shared_ptr<LanFileService> files;
  ~SessionRuntime();
};
void lan_sync_runtime_shutdown(std::shared_ptr<SessionRuntime> runtime);

// ---------------------------------------------------------------- status

// Under the status lock: `change`, then a copy; emitted after the lock is released.
LanSyncStatus lan_sync_status_update(app::AppContext* app, LanSyncState& state,
                                     const std::function<void(LanSession&)>& change);
// Copies the status and emits it as "lan-sync-status", in order with every other emit.
LanSyncStatus emit_lan_sync_status(app::AppContext* app, LanSyncState& state);
void lan_sync_status_touch_sent(app::AppContext* app, LanSyncState& state);
// Raises the stop flag, records the state and error, and takes the session down on a
// thread of its own (the caller may be one of the threads it joins).
void end_failed_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state, const StopFlag& stop,
                        const std::string& state_text, std::string error);
// The coordinator answered that its user forgot this device: the session ends with that
// error and no rejoin, and `LanSyncState::removed_by_host` hears whose group it was.
void end_removed_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state, const SessionLink& link,
                         const LanError& error);

// Received live text, on the hosting device and on a member alike: `record` takes an
// answer's texts (history items when the user keeps received text), `history_changed`
// tells the window of the items made, `changed` hands the newest text to the clipboard
// (when the user asked for it) and tells the window.
struct LiveTextKeepers {
  std::function<LanResult<LiveRecordOutcome>(const std::vector<LiveText>&, const StopFlag&)> record;
  std::function<void(const LiveRecordOutcome&)> history_changed;
  std::function<void(const StoredLiveText&)> changed;
};
LiveTextKeepers lan_live_text_keepers(app::AppContext& app);

// ---------------------------------------------------------------- steps

// Admission of a regular (not one-time) event under the receiving scope.
bool sync_change_admitted(const SyncScope& scope, const SyncChange& change);

// A received change logged before this device's own later send of a part (its own echo,
// or an older edit from another device) would undo that send here while every other
// device ends with the send: such parts are not applied. `answered` is the cursor that
// answered the send (UINT64_MAX: taken, not answered yet); `sequence` the received
// change's place in the log.
// A record this device held before it was started, sent whole: this launch has no note of
// having exchanged it (a restart), so the group holds it already, maybe edited since. The
// send is no edit of its own, and what the group changed before it still applies here.
bool session_sent_again_after_start(const SyncChange& change);
void session_note_sent_changes(LanSessionData& data, const std::vector<SyncChange>& sent, std::uint64_t answered);
// Once the cursor passed a send, every change logged before it has arrived.
void session_forget_sent_changes(LanSessionData& data, std::uint64_t cursor);
// Takes the superseded parts out of `change`; false when nothing is left to apply.
bool session_drop_superseded_parts(const LanSessionData& data, std::uint64_t sequence, SyncChange& change);
// The parts that changes still to be sent carry count as sent after everything received
// now (the coordinator logs them later); returns the notes as they were, to be put back
// once that is applied.
std::unordered_map<std::string, SentParts> session_note_changes_still_to_send(LanSessionData& data,
                                                                              const std::vector<SyncChange>& later);

// Batches of at most 200 changes whose JSON array text stays within kBatchJsonLimit bytes.
inline constexpr std::uint64_t kBatchJsonLimit = 75'481'088;
inline constexpr std::size_t kBatchChanges = 200;
// `limit` below kBatchJsonLimit leaves room for a request envelope that is larger than
// usual (a scope patch with a long selection rule).
LanResult<std::vector<std::vector<SyncChange>>> chunk_sync_changes(std::vector<SyncChange> changes,
                                                                   std::uint64_t limit = kBatchJsonLimit);
// The batch bound under which an `exchange` carrying `patch` still fits one frame.
std::uint64_t exchange_batch_limit(const std::string& peer_id, const std::optional<ScopeChange>& change);
// Written length of a change, counted without building the text.
std::optional<std::uint64_t> sync_change_written_length(const SyncChange& change);
LanStatus queue_outgoing_files(LanSessionShared& shared, std::vector<FileItem> items,
                               const std::function<void(LanSessionShared&)>& send_worker);

// The session's database side on the store's write connection.
// `resend_since`: the records made here since then count as made in the session (the
// session before ended at the group's key limit and knows from when); absent, the mark in
// lan-sync-resend.json decides. `include_existing` (the sending rule's): a device new to the
// group (no mark) sends every record it made here as its history.
LanResult<std::pair<LanSessionData, std::string>> create_lan_session_tables(
    storage::StorageState& store, const std::string& device_id,
    std::optional<std::int64_t> resend_since = std::nullopt, bool include_existing = false);
LanStatus resume_lan_session_tables(LanSessionData& data, storage::StorageState& store);
// The tables of the session after `ended` (the key limit, or a failover), the records made
// here since `since` counting as made in it; a history under way goes on in slices of its own.
LanResult<std::pair<LanSessionData, std::string>> lan_next_session_tables(storage::StorageState& store,
                                                                           const LanSessionData& ended,
                                                                           std::int64_t since);
// Records made here since this peer id's own records last reached the group count as made
// in the session (lan-sync-resend.json); run after the tables were made.
LanStatus lan_resend_mark_session(storage::StorageState& store, const LanSessionData& data);
// The stored mark for `peer_id` (less its slack), when there is one.
std::optional<std::int64_t> lan_resend_since(storage::StorageState& store, const std::string& peer_id);
// The collection time of the last round of `peer_id` the group took, as the file holds it.
std::optional<std::int64_t> lan_resend_delivered_ms(storage::StorageState& store, const std::string& peer_id);
// The same mark, read once a launch for telling edits made here (storage/local_edits.h): the
// edits at or before it are forgotten.
std::optional<std::int64_t> lan_resend_mark_for_edits(storage::StorageState& store, const std::string& peer_id);
// The device forgot its group (stopping sync keeps it): no edit made here has a group's
// state to meet.
void lan_edits_forget_all(storage::StorageState& store);
// A round collected at `collected_ms` was taken by the coordinator whole.
void lan_resend_note_delivered(storage::StorageState& store, LanSessionData& data, std::int64_t collected_ms);
// The session ends: the last round taken whole goes into lan-sync-resend.json, if not yet.
void lan_resend_note_session_end(storage::StorageState& store, LanSessionData& data);
// The session ends: its tables go, and its delivered mark is written.
LanStatus drop_lan_session_tables(LanSessionData& data, storage::StorageState& store);
// The history among `changes`: own records made before the device entered the group.
std::uint64_t lan_history_count(const LanSessionData& data, std::span<const SyncChange> changes);
// At a session's first collection: the history oldest first (so a session the key limit ends
// hands the next one a clean "from here"), and the progress it leaves in the status.
// Own records a round's collection takes of the history at most.
inline constexpr std::int64_t kHistorySlice = 2'000;
// Counts the next slice of the history as made in the session, for the coming collection;
// answers how many.
LanResult<std::uint64_t> lan_history_mark_next(storage::StorageState& store, LanSessionData& data);
// True while some of the history was not marked yet.
bool lan_history_more(const LanSessionData& data);
// The history starts again from the oldest own record, every own record made so far in it; the
// progress counts none twice (lan_history_begin).
void lan_history_again(LanSessionData& data);
// At a session's first collection, before its slice: the progress from what is left of the
// history (a progress with no total starts anew).
LanStatus lan_history_begin(storage::StorageState& store, LanSessionData& data, LanHistoryProgress& progress);
// Every collection puts the history oldest first, so a session the key limit ends hands the
// next one its first record not taken; what the rule left out of the slice counts as done.
void lan_history_collected(const LanSessionData& data, std::vector<SyncChange>& changes, std::uint64_t marked,
                           LanHistoryProgress& progress);
// The same over a collection: only its records sent again whole when it has any (its edits
// stay before them).
void lan_history_collected(const LanSessionData& data, CollectedChanges& collected, std::uint64_t marked,
                           LanHistoryProgress& progress);
// A slice `lan_mark_own_records_after` marked: the history's place moves past it; answers how many.
std::uint64_t lan_history_note_slice(LanSessionData& data, const records::LanOwnRecordSlice& slice);
void lan_history_taken(LanHistoryProgress& progress, std::uint64_t taken);
// Of `taken` history records, the ones the progress has not counted yet.
std::uint64_t lan_history_fresh(LanSessionData& data, std::uint64_t taken);
storage::StorageResult<void> selection_part_reset(SelectionPart& part, storage::Connection& conn,
                                                  const SelectionRule& rule);
// A failure of the session's own bookkeeping as the round reports it: a full data folder keeps
// its code, so the session waits for room instead of ending; anything else is a data format error.
LanError lan_bookkeeping_failure(const LanError& failure);
LanError lan_bookkeeping_failure(const storage::StorageError& failure);
LanStatus session_reset_mark_intents_tx(LanSessionData& data, storage::StorageState& store,
                                        const SelectionRule& rule);
LanResult<CollectedChanges> collect_local_sync_changes_tx(LanSessionData& data, storage::StorageState& store,
                                                          const SelectionRule& rule, SessionStore& session_store,
                                                          const WholeAgain& again = {});
// "数据格式错误：SYNC_STORAGE_CHANGED" unless the store is open on `database_path`.
LanStatus lan_session_check_store(storage::StorageState& store, const std::string& database_path);

// Received events.
LanResult<std::vector<SyncEvent>> session_filter_delivered_events(LanSessionShared& shared,
                                                                  const std::vector<SyncEvent>& events,
                                                                  const SyncScope& scope,
                                                                  const std::vector<PeerInfo>& peers,
                                                                  SessionStore& session_store);
ApplyResult lan_apply_received_change(LanSessionData& data, storage::StorageState& store, const SyncChange& change,
                                      SessionStore& session_store);
// A full disk under the store (its failure leads with SYNC_STORAGE_FULL, see lan_store_failure)
// answers "SYNC_STORAGE_FULL" and acknowledges nothing more.
LanResult<std::uint64_t> lan_handle_received_transfer(LanSessionData& data, storage::StorageState& store,
                                                      const std::string& database_path,
                                                      const std::vector<SyncEvent>& events, const SyncScope& scope,
                                                      app::AppContext* app, SessionStore& session_store);
LanResult<std::uint64_t> session_process_inbound_queue(LanSessionShared& shared, const std::string& key,
                                                       LanSessionData& data, app::AppContext* app,
                                                       const SyncScope& scope, SessionStore& session_store);
void log_lan_asset_cleanup(storage::StorageState& store);

// ---------------------------------------------------------------- received paths on the clipboard

// The local path of an applied record for the synced clipboard, with its kind (0 OCR,
// 1 text paste, 2 image paste, 3 path reference).
struct ClipboardCandidate {
  std::string path;
  std::uint8_t kind = 0;
};
// A file of a one-time transfer that arrived: its change key, local path and shown name.
struct ReceivedFileEntry {
  std::string key;
  std::string path;
  std::string name;
};
// What a one-time change key says of its transfer: the key its files gather under, how
// many files it has and this file's place.
struct TransferFileKey {
  std::string group_key;
  std::uint64_t expected = 1;
  std::uint64_t index = 0;
};
std::optional<TransferFileKey> parse_transfer_file_key(std::string_view key);
// Linux paths carry no verbatim prefix.
std::string strip_verbatim_prefix(std::string path);

// What the clipboard steps need of the application; tests hand in their own.
struct ReceivedClipboardSeams {
  std::function<std::optional<settings::AppSettings>()> settings;
  std::function<std::optional<LanSyncStatus>()> status;
  std::function<LanStatus(const std::string& text)> write;  // the program's own clipboard write
  std::function<void(std::string_view event, const Json& payload)> emit;
};
ReceivedClipboardSeams received_clipboard_seams(app::AppContext* app);
// Serialises every received-clipboard step and the live-text hand-off; taken before the
// status lock and the clipboard's own locks, never while holding them.
std::mutex& received_clipboard_lock();
Json lan_clipboard_event_json(std::string_view kind, bool success, std::uint64_t count, const std::string& name);
// Writes `text` and tells the window ("lan-transfer-clipboard") whether it was written.
void lan_write_transfer_clipboard(const ReceivedClipboardSeams& seams, std::string text, std::string_view kind,
                                  std::uint64_t count, const std::string& name);
void lan_synced_clipboard_phase(const ReceivedClipboardSeams& seams, const std::vector<ClipboardCandidate>& candidates,
                                const SyncScope& scope);
void lan_one_time_file_step(const ReceivedClipboardSeams& seams, LanSessionData& data, const ReceivedFileEntry& entry);

// ---------------------------------------------------------------- worker and threads

struct WorkerContext {
  Receiver<SessionEvent> commands;
  app::AppContext* app = nullptr;
  std::shared_ptr<LanSyncState> state;
  SessionLink link;
  LanSessionData data;
  std::string database_path;
  std::string resume_key;
  std::shared_ptr<std::atomic<bool>> sync_now;
  std::shared_ptr<LanSessionShared> shared;
  std::uint64_t initial_cursor = 0;
  std::shared_ptr<SessionStore> session_store;
  // Diagnostics seam for tests: told the duration of each asset cleanup pass (mend 3).
  std::function<void(std::chrono::nanoseconds)> on_cleanup;
  // The thread body that sends the round's reserved files; absent: they wait unsent.
  std::function<void(LanSessionShared&)> send_outgoing;
};
void lan_session_worker_loop(WorkerContext context);
// Renews the membership every 5 s after the previous exchange returned; never ends the session.
void lan_heartbeat_loop(SessionLink link);
// Marks the status "hostLost" once the coordinator has not answered for two intervals and 5 s
// (the session goes on trying until the coordinator would have dropped this member).
void lan_host_watch_loop(app::AppContext* app, std::weak_ptr<LanSyncState> state, SessionLink link);

using MemberExtraThreads =
    std::function<std::vector<std::thread>(const SessionLink&, const std::shared_ptr<LanSessionShared>&)>;
// The member's live text: its own text to the coordinator and the poll of what the
// coordinator holds for it, set on the state for the commands.
MemberExtraThreads lan_member_live_text_parts(app::AppContext* app, const std::weak_ptr<LanSyncState>& weak);

// The join of 25.122 with the session start of 27.104.
struct JoinOptions {
  std::optional<Offer> offer;
  std::function<bool()> still_wanted;
  std::optional<std::pair<Room, std::string>> resume;  // room and this device's id
  // The store side of the session; the join fails with "SYNC_WORKER_FAILED" without one.
  std::shared_ptr<SessionStore> session_store;
  // Extra threads of the session started before the heartbeat; absent: the member's
  // live-text parts (lan_member_live_text_parts) whenever an application context is given.
  MemberExtraThreads extra_threads;
  std::function<void(std::chrono::nanoseconds)> on_cleanup;
};
LanResult<LanSyncStatus> lan_sync_join_group(app::AppContext* app, const std::shared_ptr<LanSyncState>& state,
                                             const std::shared_ptr<storage::StorageState>& store,
                                             const std::string& device_name, const std::string& invitation,
                                             JoinOptions options = {});
// Stops the running session (if any): "stopped" in the status.
void lan_sync_stop_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state);

bool join_answer_identity_valid(const Response& answer);
bool join_group_differs_from_offer(const std::string& local_peer_id, const Response& answer, const Offer& offer);
std::vector<KnownRecord> lan_session_known_records(const LanSessionData& data);

}  // namespace tessmark::lan_sync

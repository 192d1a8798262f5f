// The store's public face: its error type, the owner of its connections and their locks,
// opening and verification, record kinds, rows and facets, the asset store and the
// record-page cache. Statements and transactions are in storage/storage_sql.h, which only
// the folders that run SQL include.
#pragma once
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/folder_lock.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

class Connection;  // storage/storage_sql.h
class Statement;   // storage/storage_sql.h
class Row;         // storage/storage_sql.h

// Error cases in their fixed order; display texts are what commands answer.
struct StorageError {
  enum class Kind : int {
    kSqlite = 0,
    kIo = 1,
    kJson = 2,
    kInvalidData = 3,
    kIntegrity = 4,
    kUnsupportedSchema = 5,
    kRuntimeAlreadyRunning = 6,
    kNotFound = 7,
    kConflict = 8,
    kLockPoisoned = 9,
  };
  Kind kind = Kind::kInvalidData;
  std::string message;                 // Sqlite, InvalidData, Integrity texts; Json reader text
  std::string operation;               // Io
  std::optional<std::string> path;     // Io, Json (optional), RuntimeAlreadyRunning
  std::error_code io_error;            // Io
  std::string entity, id;              // NotFound, Conflict
  std::int64_t found = 0, supported = 0;                    // UnsupportedSchema
  std::int64_t expected_version = 0, actual_version = 0;    // Conflict
  int sqlite_code = 0;  // Sqlite: SQLite's extended result code when one is known

  static StorageError sqlite(std::string text);
  static StorageError io(std::string operation, std::string path, std::error_code error);
  static StorageError json(std::optional<std::string> path, std::string reader_text);
  static StorageError invalid_data(std::string text);
  static StorageError integrity(std::string text);
  static StorageError unsupported_schema(std::int64_t found, std::int64_t supported);
  static StorageError runtime_already_running(std::string path);
  static StorageError not_found(std::string entity, std::string id);
  static StorageError conflict(std::string entity, std::string id, std::int64_t expected, std::int64_t actual);
  static StorageError lock_poisoned();

  std::string display() const;
  std::string debug() const;
};

std::string storage_error_into_string(const StorageError& error);

template <class T>
using StorageResult = std::expected<T, StorageError>;

inline std::unexpected<StorageError> storage_fail(StorageError e) { return std::unexpected(std::move(e)); }

// A mutex with a poison flag around a value. A holder that leaves by an exception
// (the thread unwinds while holding the guard) poisons it for good: every later lock
// answers LockPoisoned, since the value may be half-changed.
template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_at_lock_;
  };

  // Blocks until free; a poisoned lock is released again at once.
  StorageResult<Guard> lock() {
    mutex_.lock();
    return checked(Guard(this));
  }
  // Without waiting: absent when another holder has it.
  std::optional<StorageResult<Guard>> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return checked(Guard(this));
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  StorageResult<Guard> checked(Guard guard) {
    if (poisoned_.load()) return storage_fail(StorageError::lock_poisoned());  // guard unlocks
    return guard;
  }
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A connection slot and the proof of holding it. A guard stays on the thread that took
// it (the slot's mutex must be released by its owner). It also holds a shared hold on
// the store's access gate (released after the slot), so an exclusive holder waits until
// every connection is given back.
using ConnectionSlot = PoisonMutex<std::unique_ptr<Connection>>;
class StorageConnectionGuard {
 public:
  StorageConnectionGuard(std::shared_lock<std::shared_mutex> access, ConnectionSlot::Guard guard)
      : access_(std::move(access)), guard_(std::move(guard)) {}
  Connection& connection() const { return **guard_; }
  Connection& operator*() const { return **guard_; }
  Connection* operator->() const { return guard_->get(); }

 private:
  std::shared_lock<std::shared_mutex> access_;  // declared first: released last
  ConnectionSlot::Guard guard_;
};

// The record-page cache is owned by the record pages; the store only creates the slot.
struct RecordPageCacheSlot {
  std::shared_ptr<void> cache;
};

// Owner of every connection to the database: one write connection through which every
// write goes, and in WAL mode 2 to 4 read-only connections tried round-robin.
class StorageState {
 public:
  StorageState();
  ~StorageState();
  StorageState(const StorageState&) = delete;
  StorageState& operator=(const StorageState&) = delete;

  std::vector<std::unique_ptr<ConnectionSlot>> read_pool;  // empty unless WAL
  std::string database_path;                               // empty: no path known
  ConnectionSlot write_connection;
  std::atomic<std::uint64_t> read_cursor{0};
  PoisonMutex<RecordPageCacheSlot> page_cache;
  // Raised by every commit of the write connection, before the commit (commit hook) and,
  // in WAL mode, again once it is visible to readers (WAL hook). A reader that reads it
  // before taking its snapshot can key cached results on it across all pooled connections.
  std::atomic<std::uint64_t> write_generation{0};
  bool rollback_journal_requested = false;
  bool journal_not_wal = false;
  // Moves by one each time storage_replace puts another database in place; commands hand
  // it to the front end as storageRevision.
  std::atomic<std::uint64_t> revision{0};
  // This process's hold on the data directory; it follows the database in storage_replace.
  std::shared_ptr<platform::FolderLock> folder_lock;

  // The data directory of the store (parent of the database file), absent without a path.
  std::optional<std::string> data_dir() const;
  // A copy of database_path taken through the access gate (safe beside storage_replace).
  std::string database_file() const;

  // Shared by every connection guard and by data_dir(); taken exclusively by
  // storage_lock_exclusive. Its owner thread passes through its own gate.
  mutable std::shared_mutex access_gate;
  std::atomic<bool> access_gate_poisoned{false};
};

// Sole use of the store: every other thread's connection request (and data_dir())
// waits until it is released, while the holder's own thread keeps using the store's
// functions normally. Not re-entrant. Released by an exception, it poisons the gate.
class StorageExclusive {
 public:
  StorageExclusive(StorageExclusive&& other) noexcept;
  StorageExclusive& operator=(StorageExclusive&&) = delete;
  StorageExclusive(const StorageExclusive&) = delete;
  ~StorageExclusive();
  StorageState& state() const { return *state_; }

 private:
  friend StorageResult<StorageExclusive> storage_lock_exclusive(StorageState& state);
  StorageExclusive(StorageState& state, std::unique_lock<std::shared_mutex> lock);
  StorageState* state_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_at_lock_;
};
// Waits for every connection to be given back; LockPoisoned when an earlier holder failed.
StorageResult<StorageExclusive> storage_lock_exclusive(StorageState& state);

// Puts the database of `fresh` in place of the one `held` guards (same StorageState
// object, so every holder of the managed state follows), adds one to the revision and
// closes the old connections (they end up in `fresh`, which the caller drops).
StorageResult<void> storage_replace(StorageExclusive& held, StorageState& fresh);

// A write whose files and rows must land in one data directory (files written under
// data_dir(), then registered): holds the access gate shared from before the directory is
// read until the rows are committed. A relocation waits for it to end; one begun during a
// relocation waits for the switch and then writes to the directory in use. Connection
// requests of its own thread pass through it. Nests on one thread; stays on that thread.
class StorageWriteScope {
 public:
  StorageWriteScope(StorageWriteScope&& other) noexcept;
  StorageWriteScope& operator=(StorageWriteScope&&) = delete;
  StorageWriteScope(const StorageWriteScope&) = delete;
  ~StorageWriteScope();

 private:
  friend StorageWriteScope storage_begin_write(StorageState& state);
  StorageWriteScope(const StorageState* state, std::shared_lock<std::shared_mutex> lock);
  const StorageState* state_;
  std::shared_lock<std::shared_mutex> lock_;
};
[[nodiscard]] StorageWriteScope storage_begin_write(StorageState& state);

// ---- snapshot and verification (used by the data-directory relocation) ----

struct SnapshotResult {
  std::string path;
  std::uint64_t size_bytes = 0;
};
// Copies the open database into a new file at `destination` through SQLite's online
// backup, under the write connection's lock: source checked first, copy checked after.
StorageResult<SnapshotResult> sqlite_snapshot_to_file(StorageState& state, const std::string& destination);
// integrity_check (first finding) then foreign_key_check (first violation).
StorageResult<void> sqlite_integrity_verify(Connection& conn);
StorageResult<void> store_verify_schema(StorageState& state);
StorageResult<void> store_verify_integrity(StorageState& state);
// Schema then integrity of a freshly opened store; the store is closed on failure.
StorageResult<std::shared_ptr<StorageState>> store_verify_opened(std::shared_ptr<StorageState> state);

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool synchronous_full = true;
  enum class Journal { kAutomatic, kWal, kRollback } journal_preference = Journal::kAutomatic;
};

// Creates the data directory, opens and migrates "pix_hub.sqlite3" in it. The store holds
// the directory's lock: a directory another process holds is refused (the error kind
// kRuntimeAlreadyRunning, its path the directory), before anything on disk changes.
StorageResult<std::shared_ptr<StorageState>> open_record_store(const std::string& data_dir,
                                                               const OpenOptions& options = {});

// Refuses a database file emptied to 0 bytes while the data directory keeps record
// files: opening it would start an empty store and orphan them. Reads only.
StorageResult<void> check_emptied_database(const std::string& data_dir);

// True when the database file should use a rollback journal: relative paths, and files
// on remote or unknown file systems (network shares, FUSE), where WAL's shared memory
// and locks cannot be trusted.
bool database_drive_type(const std::string& database_path);

// Brings the database of a state being opened to schema version 7 and runs the ensure
// sequence, under the write lock. Unsupported versions are refused untouched.
StorageResult<void> storage_migrate(StorageState& state);
// Compares every index, trigger and key table with a fresh version-7 layout.
StorageResult<void> storage_verify_schema(Connection& conn);

// Installs the hooks that raise `write_generation` on the state's write connection. In WAL
// mode the WAL hook also takes over the automatic checkpoint (every 1000 frames).
void storage_install_generation_hooks(StorageState& state);

// A connection for reading: a free pool slot round-robin, else the chosen slot (waiting);
// the write connection when there is no pool. Never write through it with a pool.
StorageResult<StorageConnectionGuard> storage_lock_connection(StorageState& state);
// The write connection, waiting until it is free.
StorageResult<StorageConnectionGuard> storage_lock_write_connection(StorageState& state);
// The write connection's PRAGMA data_version: it moves when another connection or program
// commits, which the write generation does not see.
StorageResult<std::int64_t> storage_write_connection_data_version(StorageState& state);

// ---- record kinds ----

// Stored and sent by text; the numbers are fixed.
enum class RecordKind : int { kOcr = 0, kPaste = 1, kPathRef = 2 };
inline constexpr std::array<RecordKind, 3> kRecordKinds = {RecordKind::kOcr, RecordKind::kPaste, RecordKind::kPathRef};

// Everything an operation needs to address one kind's rows.
struct RecordKindTable {
  std::string_view text;                  // "ocr", "paste", "path_ref"
  std::string_view debug;                 // "Ocr", "Paste", "PathRef" (hashed by LAN sync: keep)
  std::string_view record_table;
  std::string_view key_column;
  std::string_view tag_table;
  std::string_view time_column;
  std::string_view live_condition;        // empty when every row is live
  std::string_view label;                 // message label
  std::string_view legacy_group_key;      // key in unknown_json
  std::string_view history_pin_table;
  std::string_view archive_pin_table;
  std::string_view favorites_pin_table;
};

const RecordKindTable& record_kind_table(RecordKind kind);
std::string_view record_kind_text(RecordKind kind);
std::string_view record_kind_debug(RecordKind kind);
std::optional<RecordKind> record_kind_from_text(std::string_view text);
// Pin table of a kind for a scope text ("history", "archive", "favorites").
std::optional<std::string_view> record_kind_pin_table(RecordKind kind, std::string_view scope);

// The group a record named in its unknown_json before content groups had tables.
struct LegacyGroupRef {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;

  bool operator==(const LegacyGroupRef&) const = default;
};
Json legacy_group_to_json(const LegacyGroupRef& group);
// Compact JSON text, keys in field order, createdAtMs left out when absent.
StorageResult<std::string> legacy_group_to_text(const LegacyGroupRef& group);
std::optional<LegacyGroupRef> legacy_group_from_json(const Json& value);

// Per-thread: true while a user's own record command runs; store operations add change
// marks only then. Scoped: the previous value comes back, also on failure.
bool lan_mark_intent_active();
class LanMarkIntentScope {
 public:
  explicit LanMarkIntentScope(bool active = true);
  ~LanMarkIntentScope();
  LanMarkIntentScope(const LanMarkIntentScope&) = delete;
  LanMarkIntentScope& operator=(const LanMarkIntentScope&) = delete;

 private:
  bool previous_;
};

// Adds one change mark when LAN sync's temporary table exists on this connection.
StorageResult<void> lan_mark_intent_add(Connection& conn, RecordKind kind, std::string_view record_id,
                                        std::string_view marker);
// Id of a received group without a local id: "lan-auto-group-" + sha256(a ":" b).
std::string lan_auto_group_id(std::string_view a, std::string_view b);

// ---- the AI write context ----

// The records of one kind an AI operation may change: a condition over the kind's table aliased
// `r` (fixed text; request values only in `values`, bound as ?1..?n).
struct AiScopePredicate {
  RecordKind kind = RecordKind::kOcr;
  std::string sql;
  std::vector<std::variant<std::int64_t, std::string>> values;
};

struct AiWriteContext {
  std::optional<std::string> operation_id;
  std::string source = "manual";      // "manual", "ai", "privacy" or "undo"
  std::vector<std::string> approved;  // ai_changes ids the request approves
  std::optional<std::vector<std::pair<RecordKind, std::string>>> scope;
  // Materialised into the scope table when each transaction begins, so records that came into
  // the filter since the operation started are in it; kinds without one stay closed, and
  // private records are never in it.
  std::vector<AiScopePredicate> scope_predicates;
};

// The calling thread's context (absent: the triggers see source "system").
const std::optional<AiWriteContext>& current_ai_write_context();
// Sets the thread's context for a scope and restores the previous one afterwards.
class AiWriteContextScope {
 public:
  explicit AiWriteContextScope(std::optional<AiWriteContext> context);
  ~AiWriteContextScope();
  AiWriteContextScope(const AiWriteContextScope&) = delete;
  AiWriteContextScope& operator=(const AiWriteContextScope&) = delete;

 private:
  std::optional<AiWriteContext> previous_;
};

// ---- record rows ----

struct OcrVersionRow {
  std::int64_t version_pk = 0;
  std::string id;
  std::int64_t ordinal = 0;
  std::string result;
  std::optional<std::string> prompt_name, prompt_text, engine, model;
  std::int64_t timestamp_ms = 0;
  Json unknown_json;
};

struct OcrRecordRow {
  std::int64_t record_pk = 0;
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::string result;
  std::optional<std::string> ocr_status, prompt_name, prompt_text, engine, model;
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::string> archived_month;
  std::int64_t sort_key = 0;
  std::int64_t row_version = 0;
  std::optional<std::int64_t> deleted_at_ms;
  std::optional<std::string> delete_batch_id;
  Json unknown_json;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::vector<OcrVersionRow> versions;  // filled only by the loaders
};

enum class PasteItemKind { kText, kImage };

struct PasteItemRow {
  std::int64_t item_pk = 0;
  std::string id;
  PasteItemKind kind = PasteItemKind::kText;
  std::optional<std::string> text_content;
  std::int64_t asset_file_pk = 0;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
  std::optional<std::string> archived_month;
  Json unknown_json;
};

struct PathReferenceRow {
  std::int64_t path_ref_pk = 0;
  std::string id;
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> archived_month;
  Json unknown_json;
};

// One occurrence of a file at one location. Exactly one path is set by the schema; the
// row does not re-check it (resolution does).
struct AssetFileRow {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path;   // relative to the data directory
  std::optional<std::string> external_path;  // used unchanged
  std::string role;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
  bool is_present = false;
  std::optional<std::int64_t> retained_at_ms;
  std::optional<std::string> retained_reason;
  Json unknown_json;
};

// The live OCR record with that id (soft-deleted ones are absent), read in one snapshot.
StorageResult<std::optional<OcrRecordRow>> storage_get_ocr_record(StorageState& state, std::string_view id,
                                                                  bool include_versions);
// The OCR record with that key, live or soft-deleted, on a connection the caller holds.
StorageResult<std::optional<OcrRecordRow>> ocr_record_load_with_versions(Connection& conn, std::int64_t record_pk,
                                                                         bool include_versions);
StorageResult<std::optional<PasteItemRow>> storage_get_paste_item(StorageState& state, std::string_view id);
StorageResult<std::optional<PathReferenceRow>> storage_get_path_reference(StorageState& state, std::string_view id);
StorageResult<std::optional<PathReferenceRow>> storage_query_path_reference(Connection& conn, std::string_view id);
// The backup copy of a path reference: its asset file, else its stored backup path
// (relative to the data directory); none when it has neither.
StorageResult<std::optional<std::string>> path_reference_backup_file(StorageState& state, const PathReferenceRow& row);
StorageResult<std::optional<AssetFileRow>> storage_get_asset_file(StorageState& state, std::int64_t asset_file_pk);

// ---- privacy marks (the part of privacy management the store needs) ----

enum class PrivacyMarkReason {
  kTooLarge = 0,
  kUnreadable = 1,
  kModelError = 2,
  kModelPending = 3,
  kBatchPending = 4,
  kReviewRequired = 5,
};
std::optional<PrivacyMarkReason> privacy_reason_parse(std::string_view text);
std::string_view privacy_reason_text(PrivacyMarkReason reason);

// A private byte range of a record's UTF-8 text, end exclusive, on character boundaries.
struct PrivacySpan {
  std::string category;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PrivacySpan&) const = default;
};
// The ranges apply only while the record's content hash equals `fingerprint`.
struct PrivacyRedaction {
  std::string fingerprint;
  std::vector<PrivacySpan> spans;
  bool operator==(const PrivacyRedaction&) const = default;
};
struct PrivacyRuleMatch {
  std::string id;
  std::string name;
  bool operator==(const PrivacyRuleMatch&) const = default;
};
struct PrivacyMatchDetails {
  std::vector<PrivacyRuleMatch> rules;
  std::vector<std::string> model_categories;
  bool operator==(const PrivacyMatchDetails&) const = default;
};

// Stored under $.privacyManagement of a record's unknown_json; members in the order of the
// stored keys.
struct PrivacyMark {
  std::optional<PrivacyRedaction> redaction;
  bool redaction_pending = false;
  std::optional<std::string> redaction_checked;
  std::optional<std::int64_t> marked_at_ms;
  bool automatic = false;
  std::string reason;
  std::vector<std::string> categories;
  std::optional<PrivacyMatchDetails> matches;
  std::string source;
  std::optional<std::string> token;
  std::optional<std::string> content_hash;
  std::optional<std::string> config_hash;
  std::optional<std::string> awaiting_text_hash;
  bool ocr_incomplete = false;
  bool operator==(const PrivacyMark&) const = default;
};
StorageResult<PrivacyMark> privacy_mark_deserialize(std::string_view json_text);
Json privacy_mark_to_json(const PrivacyMark& mark);
std::optional<PrivacyMarkReason> privacy_automatic_reason_of(const Json& unknown_json);
// The text privacy rules scan; absent when the record has no text (path references, missing rows).
StorageResult<std::optional<std::string>> privacy_load_record_text(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<void> privacy_store_record_mark(Connection& conn, RecordKind kind, const std::string& id,
                                              const PrivacyMark& mark);
// Evaluates the record's current content starting from `start` and stores the result. The
// store's own part fills the content fingerprint and OCR completeness; rule matching belongs
// to privacy management.
StorageResult<void> privacy_evaluate_record(Connection& conn, RecordKind kind, const std::string& id,
                                            const PrivacyMark& start);

StorageResult<PrivacyMark> record_privacy_mark_read(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<std::optional<std::string>> record_privacy_content_hash(Connection& conn, RecordKind kind,
                                                                      const std::string& id);
StorageResult<bool> ocr_record_is_incomplete(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<void> private_tag_reconcile(Connection& conn, RecordKind kind, const std::string& id, bool had_private,
                                          bool has_private);
StorageResult<void> privacy_remove_record_mark(Connection& conn, RecordKind kind, const std::string& id);
// The text with the record's unknown_json; none as for privacy_load_record_text.
StorageResult<std::optional<std::pair<std::string, Json>>> privacy_load_record_text_json(Connection& conn,
                                                                                         RecordKind kind,
                                                                                         const std::string& id);
// Remembers that the paste item's current text was found clear under the stored mark's
// content and configuration (only for a settled "clear" mark of the current content).
StorageResult<void> paste_privacy_check_record(Connection& conn, const std::string& item_id);
StorageResult<bool> paste_privacy_check_exists(Connection& conn, const std::string& item_id,
                                               const std::string& content_hash, const std::string& config_hash);
// Sets the record's tags as privacy management does: the change triggers see the source
// "privacy" and the private-tag hook stays silent; the caller's source is restored after.
StorageResult<void> privacy_write_record_tags(Connection& conn, RecordKind kind, const std::string& id,
                                              const std::vector<std::string>& tag_ids);

// A record's unknown_json (deleted records included); none without a row, an InvalidData
// error with the reader's message when it is not JSON.
StorageResult<std::optional<Json>> record_unknown_json_read(Connection& conn, RecordKind kind, const std::string& id);
// What a private record shows unconcealed: its text (a path reference's path) and the image
// to show (the annotated rendering when there is one). None for a missing OCR or paste row.
struct PrivacyRecordContent {
  std::string text;
  std::optional<std::int64_t> image_asset_file_pk;
};
StorageResult<std::optional<PrivacyRecordContent>> privacy_record_content_read(Connection& conn, RecordKind kind,
                                                                               const std::string& id);

// Privacy management plugs its evaluation in here (the store cannot depend on it): the
// private-tag hook replaces private_tag_reconcile's own marking, and the write hook runs
// inside every record write transaction, before its commit, for each created or changed
// record. Process-wide; an empty function removes a hook.
using PrivacyPrivateTagHook = std::function<StorageResult<void>(Connection&, RecordKind, const std::string&,
                                                                bool had_private, bool has_private)>;
void privacy_private_tag_hook_set(PrivacyPrivateTagHook hook);
using PrivacyRecordWriteHook = std::function<StorageResult<void>(Connection&, RecordKind, const std::string&)>;
void privacy_record_write_hook_set(PrivacyRecordWriteHook hook);
StorageResult<void> privacy_after_record_write(Connection& conn, RecordKind kind, const std::string& id);

// ---- tags ----

inline constexpr std::string_view kSystemTagAiCleanup = "system:ai-cleanup";
inline constexpr std::string_view kSystemTagNote = "system:note";
inline constexpr std::string_view kSystemTagPasteVersions = "system:paste-versions";
inline constexpr std::string_view kSystemTagArchive = "system:archive";
inline constexpr std::string_view kSystemTagPrivate = "system:private";

// Per-thread flag: while set, tag changes leave privacy marks alone (scoped).
class PrivacyTagReconcileSuppressed {
 public:
  PrivacyTagReconcileSuppressed();
  ~PrivacyTagReconcileSuppressed();
  PrivacyTagReconcileSuppressed(const PrivacyTagReconcileSuppressed&) = delete;
  PrivacyTagReconcileSuppressed& operator=(const PrivacyTagReconcileSuppressed&) = delete;
  static bool active();

 private:
  bool previous_;
};

struct RecordTagsResult {
  std::string id;
  std::vector<std::string> tag_ids;
};

StorageResult<std::vector<std::string>> record_tag_ids(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<RecordTagsResult> record_tags_set(Connection& conn, RecordKind kind, const std::string& id,
                                                const std::vector<std::string>& requested);
StorageResult<RecordTagsResult> record_tags_set_quiet(Connection& conn, RecordKind kind, const std::string& id,
                                                      const std::vector<std::string>& requested);
StorageResult<std::vector<std::string>> tag_ids_validate(const std::vector<std::string>& ids);
StorageResult<std::vector<std::pair<std::string, std::int64_t>>> tag_pks_resolve(Connection& conn,
                                                                                 const std::vector<std::string>& ids,
                                                                                 bool ensure_private);
std::vector<std::string> system_tag_ids_only(const std::vector<std::string>& ids);
StorageResult<void> lan_mark_tag_intent(Connection& conn, RecordKind kind, const std::string& id, std::int64_t tag_pk);
StorageResult<RecordKind> parse_tag_record_kind(std::string_view text);
// A tag name as stored: no control characters, white space runs collapsed to one blank,
// 1 to 40 characters; answers the name and its key (Unicode lower case).
StorageResult<std::pair<std::string, std::string>> normalize_tag_name(std::string_view raw);

// ---- notes ----

struct RecordNote {
  std::optional<std::int64_t> updated_at_ms;
  std::string content;
  std::vector<std::string> tag_ids;
  std::int64_t row_version = 0;
  std::optional<PrivacyMarkReason> automatic_privacy_reason;
};

StorageResult<std::string> note_content_normalize(std::string_view text);
StorageResult<RecordNote> record_note_read(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<RecordNote> record_note_write(Connection& conn, RecordKind kind, const std::string& id,
                                            std::int64_t expected_row_version, std::string_view content);

// ---- pins ----

struct PinTable {
  std::string record_table;
  std::string pin_table;
  std::string key_column;
};
StorageResult<PinTable> pin_table_for_kind(std::string_view kind, std::string_view scope);
// ---- favorites ----

// favoriteAtMs is a JSON integer from 1 to 2^63-1.
bool json_is_favorite(const Json& extra);

inline constexpr std::int64_t kPinListLimit = 10000;
StorageResult<void> record_pin_set(Connection& conn, std::string_view kind, std::string_view scope, const std::string& id,
                                   bool pinned);

// ---- retention ----

struct RetentionLimits {
  bool count_limit_enabled = false;
  std::uint32_t max_count = 0;
  std::optional<std::uint32_t> max_age_days;
};
struct RetentionCandidate {
  std::string id;
  std::int64_t record_pk = 0;
  std::int64_t created_at_ms = 0;
};
struct RetentionSelection {
  std::vector<RetentionCandidate> candidates;
  std::uint64_t remaining = 0;
};
StorageResult<RetentionSelection> retention_candidates_query(Connection& conn, RecordKind kind,
                                                             const RetentionLimits& limits, std::int64_t now_ms,
                                                             const std::vector<std::string>& protected_ids);
// The retention rules of one pass: per kind a count rule and an age rule (0 days count as 1).
struct RetentionRule {
  bool count_enabled = false;
  std::uint32_t max_count = 0;
  bool age_enabled = false;
  std::uint32_t age_days = 1;
};
struct RetentionPolicy {
  bool enabled = false;  // false ("keep"): the pass archives nothing
  RetentionRule ocr, paste, path_ref;
};
struct ArchivedRecords {
  std::vector<std::string> ocr, paste, path_ref;
};
// "YYYY-MM" of the local date of time_ms (fallback_ms when time_ms <= 0).
std::string archive_month_key(std::int64_t time_ms, std::int64_t fallback_ms);

// ---- record facts read from unknown_json and small per-record lookups ----

// Collected automatically by the clipboard monitor: a manual keep says no, a
// "clipboard_collection" object says yes, else the kind's collected id form decides
// ("clipboard-image-" for OCR, "clipboard-file-" for path references, three numbers).
bool json_clipboard_collection_flag(RecordKind kind, std::string_view id, const Json& extra);
// The id form alone (mode 0: images, 2: files), as the file recovery needs it.
bool clipboard_collected_id_form(int mode, std::string_view text);
// When the clipboard monitor took the record in; `created_at_ms` when it kept no time.
std::optional<std::int64_t> record_json_clipboard_collected_at(RecordKind kind, std::string_view id,
                                                               const Json& extra, std::int64_t created_at_ms);
// Arrived from another device: a LAN key in unknown_json, or a LAN-received id of the kind.
bool record_json_lan_received(RecordKind kind, std::string_view id, const Json& extra);
StorageResult<std::optional<std::int64_t>> record_restored_at(Connection& conn, RecordKind kind,
                                                              const std::string& id);
// The file path of an asset file row (managed path under the data directory, else the
// external path); absent without row, without path, or for a managed path that is unsafe.
StorageResult<std::optional<std::string>> asset_file_paths_by_pk(Connection& conn,
                                                                 const std::optional<std::string>& data_dir,
                                                                 std::int64_t asset_file_pk);

// ---- images received from peers ----

enum class ReceivedImageFormat { kPng, kJpeg, kTiff, kBmp, kGif, kWebp, kOther };
enum class ReceivedImageRole { kRecordImage, kRenderedAnnotation };

// Where and how a received image is stored (what the LAN import is handed).
struct ReceivedImagePlacement {
  std::string media_type;
  std::string extension;
  std::string kind;    // "image"
  std::string folder;  // relative to the data directory
  std::string name;    // "ocr_image" or "rendered_png"
};
StorageResult<ReceivedImagePlacement> lan_sync_image_placement(std::string_view record_sync_id,
                                                               ReceivedImageFormat format, ReceivedImageRole role);
// The rendered image of a source image's annotation document; the wrapper's no-rows error when none.
StorageResult<std::int64_t> annotation_rendered_asset_lookup(Connection& conn, std::int64_t source_asset_file_pk);
StorageError lan_image_inspect_error(const std::string& path, std::error_code cause);
StorageError lan_image_verify_error(const std::string& path, std::error_code cause);
StorageError lan_annotation_missing_source_error();
StorageError lan_annotation_missing_local_source_error();
StorageError lan_apply_refusal(std::string text);

// ---- the asset store ----

// ---- paths and small helpers ----

// Media type by the file name's last extension (png, jpg/jpeg, bmp, tif/tiff, webp, txt, pdf).
std::optional<std::string> image_mime_for_extension(std::string_view path);
// Data directory joined with a stored relative path; refuses anything but plain names and ".".
StorageResult<std::string> managed_path_resolve(const std::string& data_dir, std::string_view managed_path);
// Plain names joined with "/"; the stored form of a managed path.
StorageResult<std::string> normalize_managed_path(std::string_view relative_path);
// Validation of a queued managed path; returns it unchanged.
StorageResult<std::string> gc_managed_path_resolve(std::string_view managed_path);
// Stored text of a quarantine location: its name components joined by "/".
std::string asset_gc_quarantine_text(std::string_view relative_path);
// Remainder of `candidate` below `base` (both absolute, plain names), names compared ignoring case.
std::optional<std::string> path_strip_prefix_ignore_case(std::string_view base, std::string_view candidate);
// Same, with names compared exactly (Linux file names are case-sensitive).
std::optional<std::string> path_strip_prefix(std::string_view base, std::string_view candidate);
// Milliseconds since the Unix epoch; absent before 1970.
std::optional<std::int64_t> filetime_to_unix_ms(const struct timespec& time);
// SHA-256 texts compared by length, then ignoring ASCII letter case.
bool sha256_text_equal(std::string_view a, std::string_view b);

// Moves `from` to `to` with write-through and never replaces an existing target
// (std::errc::file_exists then).
std::error_code move_file_write_through(const std::string& from, const std::string& to);

// ---- verified resolution of occurrences ----

struct VerifiedFileInfo {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_at_ms;
  mode_t mode = 0;
  std::string sha256;  // lower-case hex
};

// Hashes a file and proves it did not change while it was read. A symbolic link at the
// path is refused, never followed.
StorageResult<VerifiedFileInfo> asset_file_open_verified(const std::string& path);
// The path of the occurrence when the file there is still that occurrence; absent when the
// row is missing, not present, or nothing is at the path.
StorageResult<std::optional<std::string>> asset_file_resolve_verified(StorageState& state, std::int64_t asset_file_pk);
// The verification itself, for a row already read and the number of rows sharing its path:
// absent when nothing is at the path; Integrity errors for a file that is not (or no longer)
// the occurrence. Takes no connection.
StorageResult<std::optional<std::string>> asset_file_check_occurrence(const std::optional<std::string>& data_dir,
                                                                      const AssetFileRow& row, std::int64_t uses);
// The recorded SHA-256 of an asset file: none when no row has the key or it records no digest.
StorageResult<std::optional<std::string>> asset_file_recorded_sha256(StorageState& state, std::int64_t asset_file_pk);
// Rows that name the same location (same managed_path, or same external_path).
StorageResult<std::int64_t> asset_file_path_use_count(Connection& conn, const AssetFileRow& row);

// ---- registration ----

struct AssetFileRegistration {
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::string role = "primary";
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::optional<std::string> sha256;
  Json unknown_json = Json::object();
  bool is_present = true;
};

struct AssetRegistration {
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> created_at_ms;
  std::string kind;
  std::string status = "available";
  std::vector<AssetFileRegistration> files;
  std::optional<std::string> content_sha256;
  std::optional<std::string> media_type;
  Json unknown_json = Json::object();
};

StorageResult<void> validate_asset_record(const AssetRegistration& registration);
// Inside the caller's write transaction: reuses or inserts the assets row and one
// asset_files row per entry; returns their keys in entry order.
StorageResult<std::vector<std::int64_t>> register_asset_by_sha256(Connection& conn, const AssetRegistration& registration);

// ---- snapshots ----

struct AssetSnapshotIdentity {
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::optional<std::int64_t> modified_at_ms;
};

struct AssetSnapshot {
  std::string file_path;
  std::int64_t asset_file_pk = 0;
};

// Copies `source_path` into assets/<namespace>/<YYYY>/<MM>/<sha256>[.ext] and registers it.
StorageResult<AssetSnapshot> asset_snapshot_create(StorageState& state, const std::string& source_path,
                                                   const std::string& kind, const std::string& role,
                                                   const std::string& name_space);
StorageResult<AssetSnapshotIdentity> asset_snapshot_hash_source(const std::string& source);
StorageResult<void> asset_snapshot_verify_existing(const std::string& path, std::uint64_t byte_size,
                                                   const std::string& sha256);
StorageResult<AssetSnapshot> asset_snapshot_register(StorageState& state, const AssetRegistration& registration,
                                                     const std::string& target, bool created,
                                                     std::uint64_t byte_size, const std::string& sha256);
// Hands an unneeded snapshot to GC; on failure the error's display text.
std::optional<std::string> asset_snapshot_release(StorageState& state, std::int64_t asset_file_pk);

// ---- references and the GC queue ----

StorageResult<std::int64_t> asset_file_business_reference_count(Connection& conn, std::int64_t asset_file_pk);
StorageResult<std::int64_t> asset_file_reference_count(Connection& conn, std::int64_t asset_file_pk);
StorageResult<bool> asset_gc_enqueue(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms,
                                     std::int64_t eligible_at_ms);
StorageResult<void> asset_gc_enqueue_if_unreferenced(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms);
// Inside the caller's write transaction: keeps the file from collection for `reason` and
// withdraws its pending queue entry; refused once the collection started moving it.
StorageResult<void> retain_asset_file(Connection& conn, std::int64_t asset_file_pk, std::string_view reason,
                                      std::int64_t now_ms);
StorageResult<bool> annotation_documents_delete_for_asset(Connection& conn, std::int64_t source_asset_file_pk,
                                                          std::int64_t now_ms);

// ---- GC file-system guards ----

// The data directory as the GC found it at the start of an operation: its real path and
// its file identity, so that a folder swapped in at the same path is noticed.
struct GcDataDirReal {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
StorageResult<GcDataDirReal> gc_data_dir_real(const std::string& data_dir, const char* operation);

struct GcExpectedIdentity {
  std::uint64_t byte_size = 0;
  std::string sha256;
};

StorageResult<bool> gc_path_exists(const std::string& path);
StorageResult<void> gc_path_components_check(const std::string& data_dir, const std::string& path,
                                             const std::string& label);
StorageResult<void> gc_real_path_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                       const std::string& path, const std::string& label);
StorageResult<void> gc_regular_file_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                          const std::string& path, const std::string& label);
StorageResult<void> gc_directory_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                       const std::string& path, const std::string& label);
StorageResult<void> gc_ensure_directory(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                        const std::string& path, const std::string& label);
StorageResult<void> gc_file_identity_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                           const GcExpectedIdentity& expected, const std::string& path,
                                           const std::string& label);
StorageResult<std::string> gc_file_sha256(const std::string& path);

// ---- garbage collection ----

struct AssetGcQueueEntry {
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
  std::string managed_path;
  std::string expected_sha256;
  std::uint64_t expected_byte_size = 0;
  std::optional<std::string> quarantine_path;
  std::string state;
  std::uint32_t attempts = 0;
  std::int64_t eligible_at_ms = 0;
  std::optional<std::string> last_error;
};

struct AssetGcFailure {
  std::string managed_path;
  std::string error;
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
};

struct AssetGcReport {
  std::vector<std::string> ocr_purged;
  std::vector<std::int64_t> files_enqueued;
  std::vector<std::int64_t> files_deleted;
  std::vector<AssetGcFailure> failures;
  std::uint64_t assets_deleted = 0;
  std::uint64_t pending = 0;
};

StorageResult<void> asset_gc_run(StorageState& state, std::int64_t now_ms, std::uint32_t limit,
                                 const std::optional<std::vector<std::int64_t>>& ids, AssetGcReport& report);
StorageResult<AssetGcReport> asset_gc_collect(StorageState& state, std::int64_t now_ms);
StorageResult<std::uint64_t> asset_gc_queue_count(StorageState& state);

StorageResult<void> asset_gc_identity_check(StorageState& state, const AssetGcQueueEntry& entry);
StorageResult<bool> asset_gc_collectable(StorageState& state, std::int64_t asset_file_pk);
StorageResult<bool> asset_gc_restore(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                     const AssetGcQueueEntry& entry, const std::string& home,
                                     const std::string& quarantine);
StorageResult<bool> asset_gc_delete_rows(StorageState& state, const AssetGcQueueEntry& entry);

// ---- files of the data directory ----

// Where a path lies relative to the data directory, and its content digest.
struct DataDirFileMatch {
  std::string path;                         // canonical when it could be resolved
  std::optional<std::string> managed_path;  // absent outside the data directory
  std::optional<std::string> sha256;        // absent unless a regular file
};
// A relative `path` is taken inside the data directory.
StorageResult<DataDirFileMatch> resolve_data_dir_file(StorageState& state, const std::string& path);
// Identifies `path` as exactly one unreferenced managed occurrence and queues it for the
// collector; false when the row is retained (nothing queued).
StorageResult<bool> data_dir_guard(StorageState& state, const std::string& path);
StorageResult<bool> release_managed_asset_file(StorageState& state, std::int64_t asset_file_pk,
                                               const std::string& path, std::int64_t now_ms);
// True when a record stores `path` as the location of its file (a path reference's
// original or backup path, an external asset occurrence that is present).
StorageResult<bool> storage_path_is_recorded(StorageState& state, const std::string& path);

// ---- test seams ----
// Fault-injection points: tests install a hook to change a source file between the passes
// of a snapshot, or to stop a GC pass dead between two of its steps.
enum class AssetStep {
  kSnapshotHashChunk = 1,   // after each chunk of the hash pass
  kSnapshotAfterHash = 2,   // between the hash pass and the copy pass
  kSnapshotAfterCopy = 3,   // temporary file written, before publishing
  kVerifiedHashChunk = 4,   // after each chunk of a verified read of an occurrence
  kGcBeforeMoving = 10,     // identity and collectability proven, no change made yet
  kGcAfterMovingMark = 11,  // state 'moving' committed, file still at home
  kGcAfterQuarantine = 12,  // file moved into .asset-trash
  kGcAfterAbsentMark = 13,  // is_present = 0 committed
  kGcAfterDelete = 14,      // quarantined file deleted, rows still there
  kGcAfterRestoreMove = 15, // file moved back home, rows not yet updated
};
using AssetStepHook = std::function<void(AssetStep step)>;
// Not synchronised: set it only while no store work runs.
void set_asset_step_hook(AssetStepHook hook);

// ---- the record-page cache ----

// One record of a pinned-first ordering, in final order.
struct PinnedOrderRow {
  std::string id;
  std::int64_t stamp = 0;         // sort time after the group adjustment, ms
  std::int64_t pk = 0;            // record_pk, item_pk or path_ref_pk
  std::int64_t pin_position = 0;  // minus the pin position; INT64_MAX when unpinned
  std::int64_t display_index = 0; // unit number within its part, last unit 1
  std::int64_t restoration = 0;
};
using PinnedOrderRows = std::shared_ptr<const std::vector<PinnedOrderRow>>;

class RecordPageCache {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = 16u * 1024u * 1024u;

  // The rows under `key` for the store state as of `generation` (read before the caller's
  // snapshot), or those `compute` gives, which are then kept. A generation older than the
  // cache's is served but never stored: its snapshot may predate a newer entry's.
  StorageResult<PinnedOrderRows> get_or_compute(const StorageState& store, std::uint64_t generation,
                                                const std::string& key,
                                                const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute);

  // Orderings computed so far (misses), for tests and benchmarks.
  std::uint64_t evaluations() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    PinnedOrderRows rows;
    std::size_t bytes = 0;
  };
  struct Contents {
    const StorageState* store = nullptr;
    std::uint64_t generation = 0;
    std::deque<Entry> entries;  // least recently used first
    std::size_t bytes = 0;
    std::uint64_t evaluations = 0;
  };
  mutable PoisonMutex<Contents> contents_;
};

// A value bound to one "?" placeholder; builders only add integers and texts.
using SqlValue = std::variant<std::int64_t, std::string>;
using SqlValues = std::vector<SqlValue>;

// ---- the assistant's conversations and messages (ai_conversations.cpp) ----

// Stored message forms (compact JSON, keys in this order, absent optionals left out) ----

struct StoredToolCall {
  std::string call_id, fn_name;
  Json arguments = Json::object();
};
struct StoredNavTarget {
  std::string kind;
  std::optional<std::string> tab, subtab;
  std::string label;
  bool operator==(const StoredNavTarget&) const = default;
};
struct StoredToolTrace {
  std::string call_id, tool_name, status;
  std::optional<std::string> summary, operation_id;
};

Json to_json(const StoredToolCall& call);
Json to_json(const StoredNavTarget& target);
Json to_json(const StoredToolTrace& trace);
std::optional<std::vector<StoredToolCall>> tool_calls_from_json(const Json& value);
std::optional<std::vector<StoredNavTarget>> nav_targets_from_json(const Json& value);
std::optional<std::vector<StoredToolTrace>> tool_traces_from_json(const Json& value);

struct AiMessageRow {
  std::string id;
  std::int64_t ordinal = 0;
  std::string role, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> tool_call_id, tool_name;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<Json> usage;
  std::optional<std::string> model;
  std::int64_t created_at_ms = 0, updated_at_ms = 0;
};
Json to_json(const AiMessageRow& row);

struct NewAiMessage {
  std::string role, status, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::optional<std::string> tool_call_id, tool_name;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::optional<std::string> error_message, model;
  std::optional<Json> usage;
};

// The conversation in its 13-key JSON form (`AiConversationRow`).
struct Conversation {
  Json row;
  std::vector<AiMessageRow> messages;
  const std::string& id() const { return row["id"].get_ref<const std::string&>(); }
  std::string title() const { return row["title"].get<std::string>(); }
};

struct CreateConversation {
  std::optional<std::string> title;
  std::string provider;  // a normalised provider id
  std::string model, reasoning_effort;
  bool thinking_enabled = true;
  std::optional<bool> guide_only;
};
struct ConversationPatch {
  std::optional<std::string> title, model;
  std::optional<bool> thinking_enabled;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> guide_only, pinned, archived;
};

using StoreResult = std::expected<Json, std::string>;  // errors are display texts

StoreResult insert_ai_conversation(storage::StorageState& store, const CreateConversation& input);
StoreResult update_ai_conversation(storage::StorageState& store, const std::string& id, const ConversationPatch& patch);
std::expected<Conversation, std::string> load_ai_conversation(storage::StorageState& store, const std::string& id);
StoreResult list_ai_conversations(storage::StorageState& store, std::int64_t limit, std::int64_t offset, bool archived);
StoreResult ai_conversation_stats(storage::StorageState& store);
StoreResult delete_ai_conversation(storage::StorageState& store, const std::string& id);
StoreResult clear_ai_conversations(storage::StorageState& store);
// The new message's id.
std::expected<std::string, std::string> store_ai_message(storage::StorageState& store, const std::string& conversation_id,
                                                         const NewAiMessage& message);
// The closing write of an assistant message: its tool calls and lists cleared.
std::expected<void, std::string> finish_ai_message(storage::StorageState& store, const std::string& message_id,
                                                   const std::string& content, const std::optional<std::string>& reasoning,
                                                   const std::string& status, const std::optional<std::string>& error,
                                                   const std::optional<Json>& usage);

struct AiToolResult {
  std::string call_id, tool_name, content;
};
struct AiStepRecord {
  std::string message_id, conversation_id, content;
  std::optional<std::string> reasoning;
  std::vector<StoredToolCall> tool_calls;
  std::vector<std::string> operation_ids;
  std::vector<StoredNavTarget> nav_targets;
  std::vector<StoredToolTrace> tool_traces;
  std::vector<AiToolResult> tool_results;
  std::string access_scope;
  std::optional<Json> usage;
};
// Whether the executor recorded a writing AI operation under that id (a failed read: no).
bool operation_is_write(storage::StorageState& store, const std::string& operation_id);

// One transaction: the step's message completed and one tool message per result.
std::expected<void, std::string> persist_ai_step(storage::StorageState& store, const AiStepRecord& step);


}  // namespace tessmark::storage

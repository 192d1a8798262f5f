// The store's core: its error type, the owner of its connections and their locks, opening
// and verification, record kinds, LAN change marks and SQL values. Rows, facets, privacy
// marks, the asset store, the page cache and the assistant's conversations have public
// headers of their own (see layout.txt). Statements and transactions are in
// storage/storage_sql.h, which only the folders that run SQL include.
#pragma once
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/folder_lock.h"
#include "support/json.h"
#include "support/result.h"
#include "support/unique_fd.h"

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

// No room left for a write: SQLite's SQLITE_FULL, or ENOSPC / EDQUOT from a file.
bool storage_error_is_full(const StorageError& error);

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
      : access_(std::move(access)), guard_(std::move(guard)), conn_(guard_->get().get()) {}
  // The connection of a write batch this thread holds open (StorageWriteBatch): lent
  // without a lock of its own, so the thread reads and writes what the batch wrote.
  explicit StorageConnectionGuard(Connection& batch_connection) : conn_(&batch_connection) {}
  Connection& connection() const { return *conn_; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  std::shared_lock<std::shared_mutex> access_;  // declared first: released last
  std::optional<ConnectionSlot::Guard> guard_;
  Connection* conn_ = nullptr;
};

class ListKeyMirror;     // storage/list_key_mirror.h
class ListKeyIds;        // storage/list_key_ids.h
class ListKeyOrderTimes; // storage/list_key_order_times.h
class LegacyGroupMarks;  // storage/legacy_group_marks.h
class RecordTextIndex;   // storage/record_text_index.h

// The record-page cache is owned by the record pages; the store only creates the slot.
struct RecordPageCacheSlot {
  std::shared_ptr<void> cache;
};

// The store state an answer kept between calls was read at (write_generation and revision,
// both read before the reader's snapshot). A kept answer serves while neither has moved; one
// read at an older stamp is served but never kept, since its snapshot may predate the kept one.
struct KeptStamp {
  std::uint64_t generation = 0, revision = 0;
  bool operator==(const KeptStamp&) const = default;
  // Whether an answer read at `read` takes the place of one kept at this stamp.
  bool replaced_by(const KeptStamp& read) const { return revision != read.revision || generation < read.generation; }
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
  // The key rows' in-memory copy (list_key_mirror.h), first built on a thread of their own
  // (started once the store is open, or by the first read that needs it) while the reads that
  // come meanwhile answer by their statements.
  struct KeyCopySlot {
    std::unique_ptr<ListKeyMirror> mirror;
    std::future<std::unique_ptr<ListKeyMirror>> building;
  };
  PoisonMutex<KeyCopySlot> list_key_mirror;
  // The lists' ids in memory (list_key_ids.h), made by the first id search of each kind.
  PoisonMutex<std::unique_ptr<ListKeyIds>> list_key_ids;
  // The archived records' order times (list_key_order_times.h), made by the first pinned-first
  // archive search.
  PoisonMutex<std::unique_ptr<ListKeyOrderTimes>> list_key_order_times;
  // The records' legacy group objects (legacy_group_marks.h), made by the first group list.
  PoisonMutex<std::unique_ptr<LegacyGroupMarks>> legacy_group_marks;
  // The records' words in memory (record_text_index.h), first built on a thread of their own
  // while the searches that come meanwhile read the trigram index.
  struct TextIndexSlot {
    std::unique_ptr<RecordTextIndex> index;
    std::future<std::unique_ptr<RecordTextIndex>> building;
  };
  PoisonMutex<TextIndexSlot> text_index;
  // The content groups' creation times as the lists last read them, kept through writes by
  // the key and group change logs (records/content_units.cpp).
  struct GroupTimesSlot {
    bool held = false;
    std::uint64_t revision = 0;
    std::int64_t key_applied = 0, group_applied = 0;  // the change logs' last entries they hold
    std::shared_ptr<const std::unordered_map<std::string, std::int64_t>> times;
    // The key rows giving a legacy group's time: (kind << 32 | pk) -> group id.
    std::shared_ptr<const std::unordered_map<std::uint64_t, std::string>> legacy;
  };
  PoisonMutex<GroupTimesSlot> group_times;
  // The group lists' answers as the content browser keeps them (it owns what is held).
  PoisonMutex<std::shared_ptr<void>> group_lists;
  // The stored groups held in memory through writes (the content browser owns what is held).
  PoisonMutex<std::shared_ptr<void>> stored_group_copy;
  // The history lists' grouped rows in order, kept between calls (the records own what is held).
  PoisonMutex<std::shared_ptr<void>> history_groups;
  // The combined list's grouped-row counts per scope, kept between calls (the records own what is held).
  PoisonMutex<std::shared_ptr<void>> content_group_counts;
  // The tag list's answer kept between calls (the tag catalogue owns what is held).
  PoisonMutex<std::shared_ptr<void>> tag_list;
  // Raised by every commit of the write connection, before the commit (commit hook) and,
  // in WAL mode, again once it is visible to readers (WAL hook). A reader that reads it
  // before taking its snapshot can key cached results on it across all pooled connections.
  std::atomic<std::uint64_t> write_generation{0};
  bool rollback_journal_requested = false;
  bool journal_not_wal = false;
  bool synchronous_full = true;  // the level the write connection was opened with
  // Moves by one each time storage_replace puts another database in place; commands hand
  // it to the front end as storageRevision.
  std::atomic<std::uint64_t> revision{0};
  // Both counters as a kept answer records them; read it before the reader's snapshot.
  KeptStamp kept_stamp() const {
    return {write_generation.load(std::memory_order_acquire), revision.load()};
  }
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

// When a write transaction's commit reaches the disk. kDeferred (write-ahead log only): the
// commit is atomic and visible at once but waits for no sync; a power loss can drop it whole,
// with the deferred commits after it, until storage_sync_commits. Without a write-ahead log
// every commit is synced.
enum class CommitSync { kEach, kDeferred };
// Syncs the write-ahead log: every commit made so far is durable once this answers.
StorageResult<void> storage_sync_commits(StorageState& state);
class StorageWriteBatch;  // storage_sql.h
// A file (or folder) just written inside a write transaction on `conn`: when that is a
// write batch open on this thread, the sync waits for the batch's commit (true, the
// descriptor is taken; `new_file_path`, when not empty, is removed should the batch fail).
// Otherwise false: the caller syncs it now.
bool storage_defer_file_sync(Connection& conn, UniqueFd& fd, const std::string& new_file_path);
// Whether `conn` is the connection of a write batch open on this thread.
bool storage_in_write_batch(const Connection& conn);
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
// marks (the user's LAN selection) only then. Scoped: the previous values come back, also on
// failure.
bool lan_mark_intent_active();
// Per-thread: true while a write is this device's own edit (a user's command or an agent's
// write), which LAN sync keeps as made here; an agent's write adds no selection marks.
bool lan_edit_here_active();
class LanMarkIntentScope {
 public:
  explicit LanMarkIntentScope(bool active = true) : LanMarkIntentScope(active, active) {}
  LanMarkIntentScope(bool edit_here, bool adds_marks);
  ~LanMarkIntentScope();
  LanMarkIntentScope(const LanMarkIntentScope&) = delete;
  LanMarkIntentScope& operator=(const LanMarkIntentScope&) = delete;

 private:
  bool previous_edit_;
  bool previous_marks_;
};

// Adds one change mark when LAN sync's temporary table exists on this connection.
StorageResult<void> lan_mark_intent_add(Connection& conn, RecordKind kind, std::string_view record_id,
                                        std::string_view marker);
// Id of a received group without a local id: "lan-auto-group-" + sha256(a ":" b).
std::string lan_auto_group_id(std::string_view a, std::string_view b);

// A value bound to one "?" placeholder; builders only add integers and texts.
using SqlValue = std::variant<std::int64_t, std::string>;
using SqlValues = std::vector<SqlValue>;

}  // namespace tessmark::storage

// The store's statement helpers, for the folders that run SQL: a thin RAII layer over
// SQLite (connections, statements, typed binds and column reads, every failure a
// StorageError of kind Sqlite), transactions and the write road, the record tables' column
// lists and row readers, and the SQL pieces every record list shares.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/unique_fd.h"

namespace tessmark::storage {

// The Sqlite error of a failed call on `db` (its message and extended code).
StorageError sqlite_error(sqlite3* db, int rc);

// Binding: one overload per parameter type a statement accepts.
struct Null {};
using Blob = std::span<const std::uint8_t>;

// One result row of a stepping statement; valid until the statement steps again.
// The readers check the storage class, so a NULL in a non-optional field is an error
// naming the column, never a silent zero.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  int type(int index) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::string column_name(int index) const;
  bool is_null(int index) const { return type(index) == SQLITE_NULL; }

  StorageResult<std::int64_t> get_i64(int index) const;
  StorageResult<std::optional<std::int64_t>> get_opt_i64(int index) const;
  StorageResult<double> get_f64(int index) const;  // integer or real
  StorageResult<std::string> get_text(int index) const;  // text, valid UTF-8
  StorageResult<std::optional<std::string>> get_opt_text(int index) const;
  StorageResult<bool> get_bool(int index) const;  // integer, non-zero is true
  StorageResult<std::vector<std::uint8_t>> get_blob(int index) const;  // blob (or NULL as empty)
  // A JSON column (unknown_json and the like): text parsed by the JSON reader.
  StorageResult<Json> get_json(int index) const;

  // Generic form, for templates: T is one of the types above.
  template <class T>
  StorageResult<T> get(int index) const;

  // Error for a conversion that the caller makes itself (an enum column, say).
  StorageError conversion_error(int index, const std::string& cause) const;

 private:
  StorageError type_error(int index) const;
  sqlite3_stmt* stmt_;
};

// A prepared statement. Owned statements finalize on destruction; cached ones (from
// Connection::prepare_cached) are reset and unbound instead, and stay with the connection.
class Statement {
 public:
  Statement() = default;
  // `in_use` is the cache's flag for a cached statement, null for an owned one.
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { release(); }

  // Parameters are 1-based as in SQL (?1, ?2, ...).
  StorageResult<void> bind(int index, std::int64_t value);
  StorageResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  StorageResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  StorageResult<void> bind(int index, double value);
  StorageResult<void> bind(int index, std::string_view value);
  StorageResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  StorageResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  StorageResult<void> bind(int index, Blob value);
  StorageResult<void> bind(int index, Null);
  StorageResult<void> bind(int index, std::nullopt_t) { return bind(index, Null{}); }
  template <class T>
  StorageResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  template <class... A>
  StorageResult<void> bind_all(const A&... args) {
    StorageResult<void> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // True while a row is available; false when done.
  StorageResult<bool> step();
  Row row() const { return Row(stmt_); }
  void reset();
  sqlite3_stmt* handle() const { return stmt_; }

  // Hands the remaining rows to `visit` in order, streaming. `visit` returns
  // StorageResult<void>, or StorageResult<bool> where false stops the walk early; the first
  // failed step or visit ends it with that error.
  template <class F>
  StorageResult<void> each_row(F&& visit) {
    using V = std::invoke_result_t<F&, const Row&>;
    static_assert(std::is_same_v<V, StorageResult<void>> || std::is_same_v<V, StorageResult<bool>>,
                  "each_row: the visitor returns StorageResult<void> or StorageResult<bool>");
    for (;;) {
      auto has = step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return {};
      const Row current = row();
      if constexpr (std::is_same_v<V, StorageResult<bool>>) {
        auto more = visit(current);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
      } else {
        if (auto done = visit(current); !done) return std::unexpected(done.error());
      }
    }
  }

  // The remaining rows mapped by `read` (Row -> StorageResult<R>), in row order.
  template <class F>
  auto read_all(F&& read) -> StorageResult<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, const Row&>::value_type> rows;
    auto walked = each_row([&](const Row& r) -> StorageResult<void> {
      auto value = read(r);
      if (!value) return std::unexpected(value.error());
      rows.push_back(std::move(*value));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return rows;
  }

  // The next row mapped by `read`, or absent when there is none; later rows stay unread.
  template <class F>
  auto read_one(F&& read) -> StorageResult<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    std::optional<typename std::invoke_result_t<F&, const Row&>::value_type> out;
    auto walked = each_row([&](const Row& r) -> StorageResult<bool> {
      auto value = read(r);
      if (!value) return std::unexpected(value.error());
      out.emplace(std::move(*value));
      return false;
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
  }

  // Steps to the end, ignoring rows; returns the number of changed rows.
  StorageResult<std::int64_t> run();

 private:
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
};

// Open flags used by the store.
enum class OpenMode { kReadWriteCreate, kReadOnly, kMemory };

// One SQLite connection. Used by one thread at a time (the slot lock sees to that).
class Connection {
 public:
  // Registers the application functions (unixepoch) on every connection it opens.
  static StorageResult<Connection> open(const std::string& path, OpenMode mode);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs one or more statements without parameters.
  StorageResult<void> execute_batch(std::string_view sql);
  StorageResult<Statement> prepare(std::string_view sql);
  // Kept prepared for the life of the connection; for statements on hot paths.
  StorageResult<Statement> prepare_cached(std::string_view sql);

  // One statement with parameters; returns the number of changed rows.
  template <class... A>
  StorageResult<std::int64_t> execute(std::string_view sql, const A&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    return stmt->run();
  }

  // The first row mapped by `read` (Row -> StorageResult<R>), or absent.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& read, const A&... args)
      -> StorageResult<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    return stmt->read_one(read);
  }

  // Every row mapped by `read`; the first failing row ends the read.
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& read, const A&... args)
      -> StorageResult<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    auto stmt = prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    return stmt->read_all(read);
  }

  // Column 0 of the first row as T; a missing row is an error (QueryReturnedNoRows).
  template <class T, class... A>
  StorageResult<T> query_value(std::string_view sql, const A&... args) {
    auto value = query_row(sql, [](const Row& r) { return r.get<T>(0); }, args...);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(StorageError::sqlite("query returned no rows"));
    return std::move(**value);
  }

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;  // false in autocommit mode

  // Pragma helpers: `PRAGMA name = value` as one statement.
  StorageResult<void> set_pragma(std::string_view name, std::string_view value);
  StorageResult<void> set_busy_timeout(int ms);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::map<std::string, CachedStatement, std::less<>> cache_;
};

// A transaction that rolls back unless committed. Begin with "BEGIN" (deferred) or
// "BEGIN IMMEDIATE" (takes SQLite's write lock at once).
class Transaction {
 public:
  enum class Kind { kDeferred, kImmediate };
  static StorageResult<Transaction> begin(Connection& conn, Kind kind = Kind::kDeferred);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  StorageResult<void> commit();
  // Rolls back if the connection is still inside the transaction; never fails.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Parses the text of a JSON column (unknown_json and the like); a reader failure is a
// conversion error of that column.
StorageResult<Json> column_json_value(std::string_view text, int index, const char* declared_type = nullptr);

// Collapses every run of (Unicode) white space to one blank and trims both ends.
std::string normalize_whitespace(std::string_view text);

template <>
inline StorageResult<std::int64_t> Row::get<std::int64_t>(int i) const { return get_i64(i); }
template <>
inline StorageResult<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(int i) const {
  return get_opt_i64(i);
}
template <>
inline StorageResult<double> Row::get<double>(int i) const { return get_f64(i); }
template <>
inline StorageResult<std::string> Row::get<std::string>(int i) const { return get_text(i); }
template <>
inline StorageResult<std::optional<std::string>> Row::get<std::optional<std::string>>(int i) const {
  return get_opt_text(i);
}
template <>
inline StorageResult<bool> Row::get<bool>(int i) const { return get_bool(i); }
template <>
inline StorageResult<Json> Row::get<Json>(int i) const { return get_json(i); }

// ---- the write road ----
// Write lock, BEGIN IMMEDIATE, the thread's AI write context, the caller's changes, the
// context check, COMMIT; any failure rolls it all back. The read counterpart follows.

// Right after BEGIN IMMEDIATE on the write connection: installs the thread's context.
StorageResult<void> ai_write_context_begin(Connection& conn);
// Right before COMMIT: checks the operation's scope, then clears the context rows.
StorageResult<void> ai_write_context_finish(Connection& conn);

namespace detail {
// Sets the write connection's sync level for one deferred transaction and puts the store's
// own level back when the transaction has ended, before the write lock is given back.
class DeferredCommitSync {
 public:
  DeferredCommitSync(StorageState& state, Connection& conn, CommitSync sync);
  ~DeferredCommitSync();
  DeferredCommitSync(const DeferredCommitSync&) = delete;
  DeferredCommitSync& operator=(const DeferredCommitSync&) = delete;
  StorageResult<void> status() const { return status_; }

 private:
  StorageState& state_;
  Connection& conn_;
  bool active_ = false;
  StorageResult<void> status_;
};
}  // namespace detail

// One write transaction held across many writers on this thread, for work that writes a
// lot of small transactions in a row (a received sync batch): one commit instead of one
// each. While it is open, every storage_write_transaction of the same store on this
// thread runs inside it as a savepoint (a failed one rolls back alone, the others stay),
// the thread's reads of the store go through its connection and see what it wrote, and
// files handed to defer_file_sync are synced before its commit rather than one by one.
// Other threads wait for the write connection until it ends, so keep it short. The
// changes are lost when it is destroyed without a commit that succeeded.
class StorageWriteBatch {
 public:
  // None (not an error) when the store cannot hold one: without a read pool the thread's
  // reads would need the write connection a second time.
  static StorageResult<std::unique_ptr<StorageWriteBatch>> begin(StorageState& state, CommitSync sync);
  ~StorageWriteBatch();
  StorageWriteBatch(const StorageWriteBatch&) = delete;
  StorageWriteBatch& operator=(const StorageWriteBatch&) = delete;

  // Syncs the deferred files, then commits. On failure everything since begin is rolled
  // back; `published_files` then names the files the batch's writers made, for removal.
  StorageResult<void> commit();
  // Runs after a commit that succeeded, once the write connection is given back.
  void after_commit(std::function<void()> action);
  const std::vector<std::string>& published_files() const { return published_; }
  Connection& connection() const { return *conn_; }
  StorageState& state() { return state_; }

  // The batch open on this thread for `state` (or on this connection), if any.
  static StorageWriteBatch* open_on_this_thread(const StorageState& state);
  static StorageWriteBatch* open_on_this_thread(const Connection& conn);
  // A file (or folder) written for this batch: its data starts going to disk now and is
  // synced before the commit. `path` names a new file to remove if the batch fails.
  void defer_file_sync(UniqueFd fd, std::string path);

 private:
  StorageWriteBatch(StorageState& state, StorageConnectionGuard guard);
  StorageState& state_;
  std::optional<StorageConnectionGuard> guard_;
  Connection* conn_;
  std::optional<detail::DeferredCommitSync> level_;
  bool open_ = false;
  StorageResult<void> sync_deferred();
  std::vector<UniqueFd> deferred_;
  StorageResult<void> sync_failure_;  // of an early sync, reported by commit
  std::vector<std::string> published_;
  std::vector<std::function<void()>> after_commit_;
};

// Inside a batch: `body` within a savepoint of the batch's transaction.
template <class F>
auto storage_batch_step(StorageWriteBatch& batch, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  Connection& conn = batch.connection();
  if (auto r = conn.execute_batch("SAVEPOINT batch_step"); !r) return R(std::unexpect, r.error());
  R result = std::forward<F>(body)(conn);
  if (!result) {
    (void)conn.execute_batch("ROLLBACK TO batch_step; RELEASE batch_step");
    return result;
  }
  if (auto r = conn.execute_batch("RELEASE batch_step"); !r) {
    (void)conn.execute_batch("ROLLBACK TO batch_step; RELEASE batch_step");
    return R(std::unexpect, r.error());
  }
  return result;
}

// `body` takes the write connection and returns a StorageResult<T>; so does this.
template <class F>
auto storage_write_transaction(StorageState& state, CommitSync sync, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  if (StorageWriteBatch* batch = StorageWriteBatch::open_on_this_thread(state))
    return storage_batch_step(*batch, std::forward<F>(body));
  auto guard = storage_lock_write_connection(state);
  if (!guard) return R(std::unexpect, guard.error());
  Connection& conn = guard->connection();
  detail::DeferredCommitSync level(state, conn, sync);
  if (auto r = level.status(); !r) return R(std::unexpect, r.error());
  auto tx = Transaction::begin(conn, Transaction::Kind::kImmediate);
  if (!tx) return R(std::unexpect, tx.error());
  if (auto r = ai_write_context_begin(conn); !r) return R(std::unexpect, r.error());
  R result = std::forward<F>(body)(conn);
  if (!result) return result;
  if (auto r = ai_write_context_finish(conn); !r) return R(std::unexpect, r.error());
  if (auto r = tx->commit(); !r) return R(std::unexpect, r.error());
  return result;
}

template <class F>
auto storage_write_transaction(StorageState& state, F&& body) -> std::invoke_result_t<F, Connection&> {
  return storage_write_transaction(state, CommitSync::kEach, std::forward<F>(body));
}

// Long reads on a reader of their own, opened for them and closed after, so that no pooled
// reader is held from the reads meanwhile; `body` opens its own transactions, and the database
// stays the one read (and the store's revision unmoved) until it returns. False, without
// running `body`, for a store without a reader pool.
StorageResult<bool> storage_read_aside(StorageState& state, const std::function<void(Connection&)>& body);

// A consistent read: a pool connection, one deferred transaction around `body`, COMMIT;
// rolled back when `body` fails.
template <class F>
auto storage_read_transaction(StorageState& state, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  if (StorageWriteBatch* batch = StorageWriteBatch::open_on_this_thread(state))
    return storage_batch_step(*batch, std::forward<F>(body));
  auto guard = storage_lock_connection(state);
  if (!guard) return R(std::unexpect, guard.error());
  auto tx = Transaction::begin(guard->connection());
  if (!tx) return R(std::unexpect, tx.error());
  R result = std::forward<F>(body)(guard->connection());
  if (!result) return result;
  if (auto c = tx->commit(); !c) return R(std::unexpect, c.error());
  return result;
}

// ---- record rows: column lists and readers ----
// Queries that select a row type's column list (the k...Columns constants, in that order)
// hand each result row to the matching reader.

inline constexpr std::string_view kOcrRecordColumns =
    "record_pk, id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, image_asset_file_pk, "
    "archived_month, sort_key, row_version, deleted_at_ms, delete_batch_id, unknown_json, created_at_ms, updated_at_ms";
inline constexpr std::string_view kOcrVersionColumns =
    "version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json";
inline constexpr std::string_view kPasteItemColumns =
    "item_pk, id, kind, text_content, asset_file_pk, filename, byte_size, line_count, modified_at_ms, archived_month, "
    "unknown_json";
inline constexpr std::string_view kPathReferenceColumns =
    "path_ref_pk, id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, created_at_ms, "
    "archived_month, unknown_json";
inline constexpr std::string_view kAssetFileColumns =
    "asset_file_pk, managed_path, external_path, role, byte_size, modified_at_ms, sha256, is_present, retained_at_ms, "
    "retained_reason, unknown_json";

StorageResult<OcrRecordRow> ocr_record_from_row(const Row& row);
StorageResult<OcrVersionRow> ocr_version_from_row(const Row& row);
StorageResult<PasteItemRow> paste_item_from_row(const Row& row);
StorageResult<PathReferenceRow> path_reference_from_row(const Row& row);
StorageResult<AssetFileRow> asset_file_from_row(const Row& row);

// Column 0 of every row as an integer, in row order; the first error ends it.
StorageResult<std::vector<std::int64_t>> collect_i64_column(Statement& statement);

// ---- SQL pieces shared by every record list ----
// The tag filter predicate with the system pseudo tags, the history scope and the
// entered-at time of a record. Builders only ever put fixed texts into SQL; request values
// go to the bound-value list.

// Binds values to ?1..?n in list order.
StorageResult<void> bind_sql_values(Statement& stmt, const SqlValues& values);
// "[int:5,text:\"a\"]": type and content of each value, so different lists never read alike.
std::string render_sql_values(const SqlValues& values);

// The record passes when it carries any of the tags; none for an empty list. Appends the
// values of its placeholders to `values` in placeholder order.
std::optional<std::string> record_filter_sql(RecordKind kind, std::string_view alias,
                                             const std::vector<std::string>& tag_ids, SqlValues& values);

// The kind's history list: active records plus the ones pinned in its history pin list.
std::string record_scope_sql(RecordKind kind, std::string_view alias);
// The same records tested on the record's own row: for a query that reads the row anyway, where
// the list form would first gather every active record.
std::string record_scope_row_sql(RecordKind kind, std::string_view alias);
// The unknown_json marks of a received or collected record, as the partial indexes
// idx_*_origin_marks hold them (a query names it word for word to read that index). Every
// record the sync, transfer and clipboard filters match has one of them or an id starting
// "lan-" or "clipboard-".
inline constexpr std::string_view kOriginMarksSql =
    "json_type(unknown_json, '$.lanSyncReceived') = 'true' OR json_type(unknown_json, '$.lanTransferReceived') = "
    "'true' OR json_type(unknown_json, '$.clipboard_collection') = 'object'";
// When the record entered the list it is shown in (activity time, later import), alias "r.".
std::string record_entered_at_sql(RecordKind kind);
std::string cleanup_suggestion_sql(RecordKind kind, std::string_view alias);
// The record's group id: its content group, else its legacy group "legacy:<kind>:<id>".
std::string record_group_expression(RecordKind kind, std::string_view prefix);
// The record's tag ids (own tags, then the system tags its state gives) as a JSON array
// text, for the select list of a query over the kind's table aliased r.
std::string record_tag_ids_sql(RecordKind kind);

std::string record_note_exists_sql(RecordKind kind);

}  // namespace tessmark::storage

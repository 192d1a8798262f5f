// Prepared statements over the raw SQLite handle for the asset store and record facets.
#include "storage/facet_sql.h"

namespace tessmark::storage::facet_sql {

// Wraps cached SQLite statements so that callers prepare, bind by position from 1, step, and read
// columns by index from 0. Bind calls chain and return no status; a failure stays in the statement
// until step() or each_row() hands it out. Errors from binding and stepping take their message and
// extended code from the connection handle, so they are built right after the failing call.
StorageError sqlite_error(sqlite3* db) {
  StorageError error = StorageError::sqlite(db ? sqlite3_errmsg(db) : "out of memory");
  error.sqlite_code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  return error;
}

StorageResult<Stmt> Stmt::prepare(Connection& conn, std::string_view sql) {
  auto statement = conn.prepare_cached(sql);
  if (!statement) return std::unexpected(statement.error());
  Stmt s;
  s.db_ = conn.handle();
  s.statement_ = std::move(*statement);
  // Read after the move, so the raw handle comes from the Statement this object now keeps.
  s.stmt_ = s.statement_.handle();
  return s;
}

void Stmt::note_bind(int rc) {
  // The first failure wins, and its text is copied now because a later call on the handle can
  // replace it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_);
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may die before step(). A
  // view with a null data pointer binds NULL, not empty text.
  note_bind(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
  return *this;
}
Stmt& Stmt::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}
Stmt& Stmt::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

StorageResult<bool> Stmt::step() {
  // Without this stop the statement would run with NULL in place of the value that failed to bind.
  if (bind_error_) return storage_fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return storage_fail(sqlite_error(db_));
}

StorageResult<void> Stmt::run() {
  return each_row([](const Stmt&) -> StorageResult<void> { return {}; });
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old bindings, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

static StorageError type_error(int col, const char* want) {
  return StorageError::sqlite("Invalid column type at index " + std::to_string(col) + ", expected " + want);
}

StorageResult<std::int64_t> Stmt::int_at(int col) const {
  // Checked first because SQLite would otherwise convert silently: NULL would read as 0 and the
  // text "12" as 12.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return storage_fail(type_error(col, "integer"));
  return sqlite3_column_int64(stmt_, col);
}

StorageResult<std::optional<std::int64_t>> Stmt::opt_int_at(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  auto v = int_at(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

StorageResult<std::string> Stmt::text_at(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return storage_fail(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite, so text with embedded zero bytes is kept whole.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

StorageResult<std::optional<std::string>> Stmt::opt_text_at(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  auto v = text_at(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

StorageResult<void> exec(Connection& conn, const char* sql) { return conn.execute_batch(sql); }

StorageResult<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return storage_fail(StorageError::sqlite(text));
  }
  return {};
}

}  // namespace tessmark::storage::facet_sql

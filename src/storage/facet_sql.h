// Small statement helper for the asset store and record facets over the connection's
// statement cache: binds by position (first bind error reported at step), steps, reads typed
// columns, and turns SQLite failures into StorageError.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_sql.h"

namespace tessmark::storage::facet_sql {

StorageError sqlite_error(sqlite3* db);

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept = default;
  Stmt& operator=(Stmt&& other) noexcept = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  static StorageResult<Stmt> prepare(Connection& conn, std::string_view sql);

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, std::nullopt_t);
  Stmt& bind(int index, const std::optional<std::string>& value);
  Stmt& bind(int index, const std::optional<std::int64_t>& value);

  // true: a row is ready; false: done.
  StorageResult<bool> step();
  StorageResult<void> run();  // steps to the end, ignoring rows
  // Hands each remaining row to `visit` (this statement, for its readers), as
  // Statement::each_row does: StorageResult<void>, or StorageResult<bool> where false stops.
  template <class F>
  StorageResult<void> each_row(F&& visit) {
    if (bind_error_) return storage_fail(*bind_error_);
    return statement_.each_row([&](const Row&) { return visit(static_cast<const Stmt&>(*this)); });
  }
  void reset();

  bool is_null(int col) const;
  StorageResult<std::int64_t> int_at(int col) const;  // refuses NULL and other types
  StorageResult<std::optional<std::int64_t>> opt_int_at(int col) const;
  StorageResult<std::string> text_at(int col) const;
  StorageResult<std::optional<std::string>> opt_text_at(int col) const;

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  Statement statement_;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<StorageError> bind_error_;
  void note_bind(int rc);
};

StorageResult<void> exec(Connection& conn, const char* sql);
StorageResult<void> exec(sqlite3* db, const char* sql);

// Helpers for the common "one statement, first column of first row" shape.
template <class... Args>
StorageResult<Stmt> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = Stmt::prepare(conn, sql);
  if (!st) return st;
  int i = 1;
  (st->bind(i++, args), ...);
  return st;
}

template <class... Args>
StorageResult<std::int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = prepare_bound(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::sqlite("Query returned no rows"));
  return st->int_at(0);
}

template <class... Args>
StorageResult<bool> query_bool(Connection& conn, std::string_view sql, const Args&... args) {
  auto v = query_int(conn, sql, args...);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

template <class... Args>
StorageResult<int> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = prepare_bound(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return sqlite3_changes(conn.handle());
}

}  // namespace tessmark::storage::facet_sql

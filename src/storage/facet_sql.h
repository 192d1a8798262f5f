// Small prepared-statement helper for the asset store and record facets:
// binds by position, steps, reads typed columns, and turns SQLite failures into StorageError.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace tessmark::storage::facet_sql {

StorageError sqlite_error(sqlite3* db);

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static StorageResult<Stmt> prepare(sqlite3* db, std::string_view sql);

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
  void reset();

  bool is_null(int col) const;
  StorageResult<std::int64_t> int_at(int col) const;  // refuses NULL and other types
  StorageResult<std::optional<std::int64_t>> opt_int_at(int col) const;
  StorageResult<std::string> text_at(int col) const;
  StorageResult<std::optional<std::string>> opt_text_at(int col) const;

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<StorageError> bind_error_;
  void note_bind(int rc);
};

StorageResult<void> exec(sqlite3* db, const char* sql);

// Helpers for the common "one statement, first column of first row" shape.
template <class... Args>
StorageResult<Stmt> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return st;
  int i = 1;
  (st->bind(i++, args), ...);
  return st;
}

template <class... Args>
StorageResult<std::int64_t> query_int(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = prepare_bound(db, sql, args...);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::sqlite("Query returned no rows"));
  return st->int_at(0);
}

template <class... Args>
StorageResult<bool> query_bool(sqlite3* db, std::string_view sql, const Args&... args) {
  auto v = query_int(db, sql, args...);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

template <class... Args>
StorageResult<int> execute(sqlite3* db, std::string_view sql, const Args&... args) {
  auto st = prepare_bound(db, sql, args...);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return sqlite3_changes(db);
}

}  // namespace tessmark::storage::facet_sql

// Helpers for store tests: databases built at a given schema version, schema dumps and
// raw file bytes, all in a per-test temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::storage::test {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A database file made from scripts 1..scripts, then user_version set to `version`.
inline void build_database(const std::string& path, int scripts, std::int64_t version) {
  auto conn = Connection::open(path, OpenMode::kReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().display();
  for (int i = 1; i <= scripts; ++i) ASSERT_TRUE(conn->execute_batch(schema_script(i)));
  ASSERT_TRUE(conn->set_pragma("user_version", std::to_string(version)));
}

// type|name|sql of every schema entry, sorted by name.
inline std::vector<std::string> schema_dump(Connection& conn) {
  auto rows = conn.query_all("SELECT type || '|' || name || '|' || COALESCE(sql, '') FROM sqlite_schema ORDER BY name",
                             [](const Row& r) { return r.get_text(0); });
  EXPECT_TRUE(rows) << rows.error().display();
  return rows ? *rows : std::vector<std::string>{};
}

inline std::shared_ptr<StorageState> open_store(const std::string& dir, OpenOptions options = {}) {
  auto state = open_record_store(dir, options);
  EXPECT_TRUE(state) << (state ? "" : state.error().display());
  return state ? *state : nullptr;
}

template <class T, class... A>
T scalar(StorageState& state, std::string_view sql, const A&... args) {
  auto guard = storage_lock_write_connection(state);
  EXPECT_TRUE(guard);
  auto v = guard->connection().query_value<T>(sql, args...);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
  return v ? *v : T{};
}

inline void exec(StorageState& state, std::string_view sql) {
  auto guard = storage_lock_write_connection(state);
  ASSERT_TRUE(guard);
  auto r = guard->connection().execute_batch(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

}  // namespace tessmark::storage::test

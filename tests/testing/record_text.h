// When the store last wrote a record's recognised text, read from outside the application.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace tessmark::testing {

// Milliseconds since the epoch of the newest text write; an identical image merges into its
// earlier record, so the newest write is what tells that a capture's text arrived. -1 while the
// store cannot be read (no records table before the first record).
inline std::int64_t last_text_write(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::int64_t at = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(max(updated_at_ms), 0) FROM ocr_records WHERE result <> ''", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      at = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return at;
}

}  // namespace tessmark::testing

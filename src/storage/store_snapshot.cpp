// A consistent copy of the open database through SQLite's online backup, and the
// integrity and schema checks that prove a copy before the store moves onto it.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_facts.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// Copies the live database into another file and proves the copy, and runs the same checks on the
// store itself. A snapshot holds the write connection while it checks the source, checkpoints it
// and steps the backup; then the lock and the raw destination handle are released, and the copy is
// checked through a fresh connection. Its size is read last, so a result is returned only for a
// copy that passed. Each failure ends the sequence at once and leaves a destination file already
// begun in place.
constexpr int kBackupPagesPerStep = 256;
constexpr auto kBackupRetryPause = std::chrono::milliseconds(10);

// Compares spelling only, without asking the file system: "data/./a.db" and "data/a.db" match once
// normalized.
bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// A destination connection used by this thread only.
struct RawConnection {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 usually hands out a handle even when it fails, so closing depends on the
  // handle and not on the result of the open.
  ~RawConnection() {
    if (db) sqlite3_close_v2(db);
  }
};

StorageResult<void> exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return storage_fail(sqlite_error(db, rc));
  return {};
}

// The copy's checks need a Connection; the backup ran on the raw handle, so the
// copy is checked through a second, ordinary connection to the same file.
StorageResult<void> verify_copy(const std::string& path) {
  auto conn = Connection::open(path, OpenMode::kReadWriteCreate);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = storage_verify_schema(*conn); !r) return r;
  return sqlite_integrity_verify(*conn);
}

}  // namespace

StorageResult<void> sqlite_integrity_verify(Connection& conn) {
  // A sound database answers with the single row "ok"; any other first row describes damage and
  // becomes the error text.
  auto first = conn.query_value<std::string>("PRAGMA integrity_check");
  if (!first) return std::unexpected(first.error());
  if (*first != "ok") return storage_fail(StorageError::integrity(*first));
  auto violation = conn.query_row(
      "PRAGMA foreign_key_check",
      [](const Row& row) -> StorageResult<std::pair<std::string, std::optional<std::int64_t>>> {
        auto table = row.get_text(0);
        if (!table) return std::unexpected(table.error());
        // SQLite gives NULL here when the offending table is WITHOUT ROWID, hence the optional and
        // the "None" in the message.
        auto rowid = row.get_opt_i64(1);
        if (!rowid) return std::unexpected(rowid.error());
        return std::pair{*table, *rowid};
      });
  if (!violation) return std::unexpected(violation.error());
  if (*violation) {
    const auto& [table, rowid] = **violation;
    return storage_fail(StorageError::integrity("外键错误：table=" + table + ", rowid=" +
                                                (rowid ? "Some(" + std::to_string(*rowid) + ")" : "None")));
  }
  return {};
}

StorageResult<SnapshotResult> sqlite_snapshot_to_file(StorageState& state, const std::string& destination) {
  // A store that reports no file of its own skips this test.
  if (const std::string own = state.database_file(); !own.empty() && same_path(own, destination)) {
    return storage_fail(StorageError::invalid_data("SQLite 在线备份目标不能与当前数据库相同"));
  }
  // A bare file name has no parent, so there is no directory to create.
  const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return storage_fail(StorageError::io("创建数据库备份目标目录", parent.string(), ec));
  }
  {
    // This block bounds both the lock and the raw destination handle; both end before verify_copy
    // opens the file again.
    auto guard = storage_lock_write_connection(state);
    if (!guard) return std::unexpected(guard.error());
    Connection& source = guard->connection();
    if (auto r = sqlite_integrity_verify(source); !r) return std::unexpected(r.error());
    if (auto r = exec(source.handle(), "PRAGMA wal_checkpoint(TRUNCATE);"); !r) return std::unexpected(r.error());

    RawConnection dest;
    const int open_rc = sqlite3_open_v2(destination.c_str(), &dest.db,
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                            SQLITE_OPEN_NOMUTEX,
                                        nullptr);
    if (open_rc != SQLITE_OK) return storage_fail(sqlite_error(dest.db, open_rc));
    if (int rc = sqlite3_busy_timeout(dest.db, 30'000); rc != SQLITE_OK) return storage_fail(sqlite_error(dest.db, rc));
    if (auto r = exec(dest.db, "PRAGMA foreign_keys=1"); !r) return std::unexpected(r.error());

    sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", source.handle(), "main");
    if (!backup) return storage_fail(sqlite_error(dest.db, sqlite3_errcode(dest.db)));
    for (;;) {
      const int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
      if (rc == SQLITE_DONE) break;
      // SQLITE_OK means pages remain, and busy or locked may pass, so all three pause and step
      // again. A 1000-page database takes three full steps (768 pages) and a fourth for the last
      // 232.
      if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        std::this_thread::sleep_for(kBackupRetryPause);
        continue;
      }
      // A backup object must be finished before its destination connection closes, on this path
      // too.
      sqlite3_backup_finish(backup);
      return storage_fail(sqlite_error(dest.db, rc));
    }
    (void)sqlite3_backup_finish(backup);  // the step loop already saw SQLITE_DONE; finish only frees
    if (auto r = exec(dest.db, "PRAGMA wal_checkpoint(TRUNCATE);"); !r) return std::unexpected(r.error());
  }
  if (auto r = verify_copy(destination); !r) return std::unexpected(r.error());

  auto st = platform::path_facts(destination, true);
  if (!st) return storage_fail(StorageError::io("读取数据库备份大小", destination, st.error()));
  return SnapshotResult{destination, st->size};
}

StorageResult<void> store_verify_schema(StorageState& state) {
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return storage_verify_schema(guard->connection());
}

StorageResult<void> store_verify_integrity(StorageState& state) {
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return sqlite_integrity_verify(guard->connection());
}

// Takes and releases the write lock once per check, and hands the same state back only when both
// pass.
StorageResult<std::shared_ptr<StorageState>> store_verify_opened(std::shared_ptr<StorageState> state) {
  if (auto r = store_verify_schema(*state); !r) return std::unexpected(r.error());
  if (auto r = store_verify_integrity(*state); !r) return std::unexpected(r.error());
  return state;
}

}  // namespace tessmark::storage

// Commits that wait for no sync, and the one sync that makes them durable together.
#include <filesystem>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

namespace detail {

DeferredCommitSync::DeferredCommitSync(StorageState& state, Connection& conn, CommitSync sync)
    : state_(state), conn_(conn) {
  // Without a write-ahead log a commit that skips its sync could tear the database.
  if (sync != CommitSync::kDeferred || state.journal_not_wal || !state.synchronous_full) return;
  status_ = conn.set_pragma("synchronous", "NORMAL");
  active_ = status_.has_value();
}

DeferredCommitSync::~DeferredCommitSync() {
  // Setting the level touches no file: on an open connection it does not fail.
  if (active_) (void)conn_.set_pragma("synchronous", state_.synchronous_full ? "FULL" : "NORMAL");
}

}  // namespace detail

StorageResult<void> storage_sync_commits(StorageState& state) {
  if (state.journal_not_wal) return {};
  const std::string database = state.database_file();
  if (database.empty()) return {};
  const std::filesystem::path path(database);
  auto folder = platform::open_folder_no_follow(path.parent_path().string());
  if (!folder) return std::unexpected(StorageError::io("同步数据库日志", path.parent_path().string(), folder.error()));
  const std::string log_name = path.filename().string() + "-wal";
  auto log = platform::open_file_at(folder->get(), log_name, false);
  if (!log) return std::unexpected(StorageError::io("同步数据库日志", database + "-wal", log.error()));
  if (auto ec = platform::sync_file(log->get())) return std::unexpected(StorageError::io("同步数据库日志", database + "-wal", ec));
  return {};
}

}  // namespace tessmark::storage

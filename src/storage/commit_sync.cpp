// Commits that wait for no sync, and the one sync that makes them durable together.
#include <filesystem>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

namespace detail {

// Lowers the level to NORMAL, under which a write-ahead log commit returns without syncing the
// log: a power cut may lose the latest commits but not corrupt the database. With kImmediate-style
// requests, another journal mode or a level already below FULL, the connection is left as it is.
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

// The log is append-only between checkpoints, so one sync of it covers the commits already written
// there. Succeeds without doing anything when the store has no write-ahead log or no database
// file.
StorageResult<void> storage_sync_commits(StorageState& state) {
  if (state.journal_not_wal) return {};
  const std::string database = state.database_file();
  if (database.empty()) return {};
  const std::filesystem::path path(database);
  auto folder = platform::open_folder_no_follow(path.parent_path().string());
  if (!folder) return std::unexpected(StorageError::io("同步数据库日志", path.parent_path().string(), folder.error()));
  // For a database /data/a.db this opens a.db-wal relative to the descriptor of /data, so the
  // folder is not looked up a second time.
  const std::string log_name = path.filename().string() + "-wal";
  auto log = platform::open_file_at(folder->get(), log_name, false);
  if (!log) return std::unexpected(StorageError::io("同步数据库日志", database + "-wal", log.error()));
  if (auto ec = platform::sync_file(log->get())) return std::unexpected(StorageError::io("同步数据库日志", database + "-wal", ec));
  return {};
}

}  // namespace tessmark::storage

namespace tessmark::storage {

namespace {
// The batches open on this thread, innermost last.
thread_local std::vector<StorageWriteBatch*> tls_batches;
}  // namespace

// conn_ is taken from the member guard_, because the parameter is already moved from; guard_ must
// therefore be declared before conn_.
StorageWriteBatch::StorageWriteBatch(StorageState& state, StorageConnectionGuard guard)
    : state_(state), guard_(std::move(guard)), conn_(&guard_->connection()) {}

// A null batch is not an error: the caller then writes without one, either inside the batch this
// thread already has open or on a store without a read pool.
StorageResult<std::unique_ptr<StorageWriteBatch>> StorageWriteBatch::begin(StorageState& state, CommitSync sync) {
  if (open_on_this_thread(state)) return std::unique_ptr<StorageWriteBatch>();
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  // Without a pool, storage_lock_connection serves reads from the write connection, so other
  // threads' reads would wait for the whole batch.
  if (state.read_pool.empty()) return std::unique_ptr<StorageWriteBatch>();
  std::unique_ptr<StorageWriteBatch> batch(new StorageWriteBatch(state, std::move(*guard)));
  Connection& conn = batch->connection();
  // Must precede BEGIN, since SQLite refuses to change the synchronous level inside a transaction.
  batch->level_.emplace(state, conn, sync);
  if (auto r = batch->level_->status(); !r) return std::unexpected(r.error());
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // Set right after BEGIN, so that a failure in the next step is rolled back by the destructor.
  batch->open_ = true;
  if (auto r = ai_write_context_begin(conn); !r) return std::unexpected(r.error());
  tls_batches.push_back(batch.get());
  return batch;
}

StorageWriteBatch::~StorageWriteBatch() {
  std::erase(tls_batches, this);
  // open_ is tested first: after a commit the guard is gone and conn_ must not be used.
  if (open_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

StorageWriteBatch* StorageWriteBatch::open_on_this_thread(const StorageState& state) {
  for (auto it = tls_batches.rbegin(); it != tls_batches.rend(); ++it)
    if (&(*it)->state_ == &state) return *it;
  return nullptr;
}

StorageWriteBatch* StorageWriteBatch::open_on_this_thread(const Connection& conn) {
  for (auto it = tls_batches.rbegin(); it != tls_batches.rend(); ++it)
    if (&(*it)->connection() == &conn) return *it;
  return nullptr;
}

void StorageWriteBatch::defer_file_sync(UniqueFd fd, std::string path) {
  platform::start_writeback(fd.get());
  deferred_.push_back(std::move(fd));
  if (!path.empty()) published_.push_back(std::move(path));
  // Descriptors are few per process: past this many the syncs run now (early is as safe).
  if (deferred_.size() < 128) return;
  // Only the first failure is kept, and commit() later refuses because of it. With 127 descriptors
  // waiting nothing is synced here; the 128th triggers it.
  if (auto r = sync_deferred(); !r && sync_failure_) sync_failure_ = std::unexpected(r.error());
}

StorageResult<void> StorageWriteBatch::sync_deferred() {
  // Moving the list out closes every descriptor on return, even when one sync fails and the rest
  // are skipped.
  std::vector<UniqueFd> files = std::move(deferred_);
  deferred_.clear();
  for (const UniqueFd& fd : files)
    if (auto ec = platform::sync_fd(fd.get())) return std::unexpected(StorageError::io("同步文件", "", ec));
  return {};
}

void StorageWriteBatch::after_commit(std::function<void()> action) { after_commit_.push_back(std::move(action)); }

StorageResult<void> StorageWriteBatch::commit() {
  std::erase(tls_batches, this);
  Connection& conn = *conn_;
  auto fail = [&](StorageError e) -> StorageResult<void> {
    // SQLite may already have rolled back by itself after some errors, while a busy COMMIT leaves
    // the transaction open.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    open_ = false;
    return std::unexpected(std::move(e));
  };
  if (!open_) return fail(StorageError::invalid_data("write batch is not open"));
  // The files a row of this commit names are on disk before the row is.
  if (!sync_failure_) return fail(sync_failure_.error());
  if (auto r = sync_deferred(); !r) return fail(r.error());
  if (auto r = ai_write_context_finish(conn); !r) return fail(r.error());
  if (auto r = conn.execute_batch("COMMIT"); !r) return fail(r.error());
  open_ = false;
  published_.clear();
  // The level is restored after COMMIT and while the guard still holds the connection.
  level_.reset();
  // The write connection goes back before anyone hears of the commit.
  guard_.reset();
  std::vector<std::function<void()>> actions = std::move(after_commit_);
  // The batch is already unlisted and its connection released, so an action may begin a new batch.
  // After a failed commit none of them run.
  for (auto& action : actions) action();
  return {};
}

}  // namespace tessmark::storage

namespace tessmark::storage {

bool storage_in_write_batch(const Connection& conn) { return StorageWriteBatch::open_on_this_thread(conn) != nullptr; }

// Takes fd only when it returns true; on false the caller still owns it and has to sync the file
// itself.
bool storage_defer_file_sync(Connection& conn, UniqueFd& fd, const std::string& new_file_path) {
  StorageWriteBatch* batch = StorageWriteBatch::open_on_this_thread(conn);
  if (!batch) return false;
  batch->defer_file_sync(std::move(fd), new_file_path);
  return true;
}

}  // namespace tessmark::storage

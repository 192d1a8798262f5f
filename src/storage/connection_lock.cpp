// Connection locks of StorageState: round-robin read pool, write connection, poison,
// and the access gate that lets one thread take the whole store (relocation, guarded
// deletion) and switch it to another database.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "storage/legacy_group_marks.h"
#include "storage/list_key_ids.h"
#include "storage/list_key_mirror.h"
#include "storage/list_key_order_times.h"
#include "storage/record_text_index.h"
#include "storage/storage_sql.h"
#include "storage/store_open.h"

namespace tessmark::storage {
namespace {

// The store whose gate this thread holds exclusively, if any.
thread_local const StorageState* tls_exclusive_owner = nullptr;

// The stores whose gate this thread holds through write scopes, innermost last.
thread_local std::vector<const StorageState*> tls_write_scopes;

bool holds_gate(const StorageState& state) {
  return tls_exclusive_owner == &state ||
         std::find(tls_write_scopes.begin(), tls_write_scopes.end(), &state) != tls_write_scopes.end();
}

// A shared hold on the gate, or an empty one for a thread that holds it already.
std::shared_lock<std::shared_mutex> enter(const StorageState& state) {
  if (holds_gate(state)) return {};
  return std::shared_lock<std::shared_mutex>(state.access_gate);
}

}  // namespace

StorageState::StorageState() = default;
StorageState::~StorageState() {
  // A build of the words or key rows in memory reads through this store: it ends before any
  // member goes.
  if (auto slot = text_index.lock(); slot && (*slot)->building.valid()) (*slot)->building.wait();
  if (auto slot = list_key_mirror.lock(); slot && (*slot)->building.valid()) (*slot)->building.wait();
  // The write connection closes last: a reader closing last could neither checkpoint nor
  // remove the WAL files, which would then outlive the process.
  read_pool.clear();
}

std::optional<std::string> StorageState::data_dir() const {
  auto access = enter(*this);
  if (database_path.empty()) return std::nullopt;
  return std::filesystem::path(database_path).parent_path().string();
}

std::string StorageState::database_file() const {
  auto access = enter(*this);
  return database_path;
}

StorageResult<StorageConnectionGuard> storage_lock_connection(StorageState& state) {
  if (StorageWriteBatch* batch = StorageWriteBatch::open_on_this_thread(state))
    return StorageConnectionGuard(batch->connection());
  auto access = enter(state);
  const std::size_t n = state.read_pool.size();
  if (n == 0) {
    auto guard = state.write_connection.lock();
    if (!guard) return std::unexpected(guard.error());
    return StorageConnectionGuard(std::move(access), std::move(*guard));
  }
  // The counter moves once per call, taken or not; wrap-around is harmless (mod n).
  const std::size_t start = static_cast<std::size_t>(state.read_cursor.fetch_add(1) % n);
  for (std::size_t i = 0; i < n; ++i) {
    auto taken = state.read_pool[(start + i) % n]->try_lock();
    if (!taken) continue;
    if (!*taken) return std::unexpected(taken->error());
    return StorageConnectionGuard(std::move(access), std::move(**taken));
  }
  // All busy: queue on the first choice, never on another slot.
  auto guard = state.read_pool[start]->lock();
  if (!guard) return std::unexpected(guard.error());
  return StorageConnectionGuard(std::move(access), std::move(*guard));
}

StorageResult<bool> storage_read_aside(StorageState& state, const std::function<void(Connection&)>& body) {
  auto access = enter(state);
  if (state.read_pool.empty() || state.database_path.empty()) return false;
  auto conn = open_read_connection(state.database_path, 5000);
  if (!conn) return std::unexpected(conn.error());
  body(*conn);
  return true;
}

namespace {
int raise_generation_on_commit(void* counter) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
  return 0;  // 0: let the commit go on
}
int raise_generation_after_wal_commit(void* counter, sqlite3* db, const char* name, int frames) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
  // Registering this hook replaced SQLite's automatic checkpoint; keep its rule.
  if (frames >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}
}  // namespace

void storage_install_generation_hooks(StorageState& state) {
  auto guard = state.write_connection.lock();
  if (!guard || !**guard) return;
  sqlite3* db = (**guard)->handle();
  sqlite3_commit_hook(db, raise_generation_on_commit, &state.write_generation);
  // Only fires in WAL mode; installed always, so that a connection handed to another state follows.
  sqlite3_wal_hook(db, raise_generation_after_wal_commit, &state.write_generation);
}

StorageResult<StorageConnectionGuard> storage_lock_write_connection(StorageState& state) {
  if (StorageWriteBatch* batch = StorageWriteBatch::open_on_this_thread(state))
    return StorageConnectionGuard(batch->connection());
  auto access = enter(state);
  auto guard = state.write_connection.lock();
  if (!guard) return std::unexpected(guard.error());
  return StorageConnectionGuard(std::move(access), std::move(*guard));
}

StorageResult<std::int64_t> storage_write_connection_data_version(StorageState& state) {
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_value<std::int64_t>("PRAGMA data_version");
}

StorageExclusive::StorageExclusive(StorageState& state, std::unique_lock<std::shared_mutex> lock)
    : state_(&state), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {
  tls_exclusive_owner = state_;
}

StorageExclusive::StorageExclusive(StorageExclusive&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), exceptions_at_lock_(other.exceptions_at_lock_) {}

StorageExclusive::~StorageExclusive() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_at_lock_) state_->access_gate_poisoned.store(true);
  tls_exclusive_owner = nullptr;
  lock_.unlock();
}

StorageWriteScope::StorageWriteScope(const StorageState* state, std::shared_lock<std::shared_mutex> lock)
    : state_(state), lock_(std::move(lock)) {
  tls_write_scopes.push_back(state_);
}

StorageWriteScope::StorageWriteScope(StorageWriteScope&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), lock_(std::move(other.lock_)) {}

StorageWriteScope::~StorageWriteScope() {
  if (!state_) return;
  // Scopes end in the reverse order they began on this thread.
  auto it = std::find(tls_write_scopes.rbegin(), tls_write_scopes.rend(), state_);
  if (it != tls_write_scopes.rend()) tls_write_scopes.erase(std::next(it).base());
}

StorageWriteScope storage_begin_write(StorageState& state) { return StorageWriteScope(&state, enter(state)); }

StorageResult<StorageExclusive> storage_lock_exclusive(StorageState& state) {
  std::unique_lock<std::shared_mutex> lock(state.access_gate);
  if (state.access_gate_poisoned.load()) return storage_fail(StorageError::lock_poisoned());
  return StorageExclusive(state, std::move(lock));
}

StorageResult<void> storage_replace(StorageExclusive& held, StorageState& fresh) {
  StorageState& state = held.state();
  // Nobody else holds a connection now; the slots' own locks are free.
  {
    auto mine = state.write_connection.lock();
    if (!mine) return std::unexpected(mine.error());
    auto theirs = fresh.write_connection.lock();
    if (!theirs) return std::unexpected(theirs.error());
    std::swap(**mine, **theirs);
  }
  std::swap(state.read_pool, fresh.read_pool);
  std::swap(state.database_path, fresh.database_path);
  std::swap(state.rollback_journal_requested, fresh.rollback_journal_requested);
  std::swap(state.journal_not_wal, fresh.journal_not_wal);
  std::swap(state.folder_lock, fresh.folder_lock);
  state.read_cursor.store(0);
  state.revision.fetch_add(1);
  // The hooks follow their connections: point each at the counter of the state it now
  // serves, and count the switch itself as a change of everything.
  storage_install_generation_hooks(state);
  storage_install_generation_hooks(fresh);
  state.write_generation.fetch_add(1);
  return {};
}

}  // namespace tessmark::storage

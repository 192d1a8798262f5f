// Connection locks of StorageState: round-robin read pool, write connection, poison.
#include <filesystem>

#include "storage/sql.h"
#include "storage/storage.h"

namespace tessmark::storage {

StorageState::StorageState() = default;
StorageState::~StorageState() = default;

std::optional<std::string> StorageState::data_dir() const {
  if (database_path.empty()) return std::nullopt;
  return std::filesystem::path(database_path).parent_path().string();
}

StorageResult<StorageConnectionGuard> storage_lock_connection(StorageState& state) {
  const std::size_t n = state.read_pool.size();
  if (n == 0) return storage_lock_write_connection(state);
  // The counter moves once per call, taken or not; wrap-around is harmless (mod n).
  const std::size_t start = static_cast<std::size_t>(state.read_cursor.fetch_add(1) % n);
  for (std::size_t i = 0; i < n; ++i) {
    auto taken = state.read_pool[(start + i) % n]->try_lock();
    if (!taken) continue;
    if (!*taken) return std::unexpected(taken->error());
    return StorageConnectionGuard(std::move(**taken));
  }
  // All busy: queue on the first choice, never on another slot.
  auto guard = state.read_pool[start]->lock();
  if (!guard) return std::unexpected(guard.error());
  return StorageConnectionGuard(std::move(*guard));
}

StorageResult<StorageConnectionGuard> storage_lock_write_connection(StorageState& state) {
  auto guard = state.write_connection.lock();
  if (!guard) return std::unexpected(guard.error());
  return StorageConnectionGuard(std::move(*guard));
}

}  // namespace tessmark::storage

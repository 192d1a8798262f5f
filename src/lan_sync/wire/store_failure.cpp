// Kept apart from the code table so the wire's fuzz build links without the store.
#include "lan_sync/wire/failure_code.h"

#include "storage/storage.h"

namespace tessmark::lan_sync {

LanError lan_store_failure(const storage::StorageError& error) {
  if (storage::storage_error_is_full(error)) return LanError(LanFailure::kStorageFull, error.display());
  return LanError::described(error.display());
}

}  // namespace tessmark::lan_sync

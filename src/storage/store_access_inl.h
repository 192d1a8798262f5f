// Template part of store_access.h: writers here take the store's one write road.
#pragma once
#include "storage/storage_sql.h"

namespace tessmark::storage::store_access {

template <class T>
StorageResult<T> write_transaction(StorageState& state, const std::function<StorageResult<T>(Connection&)>& body) {
  return storage_write_transaction(state, body);
}

}  // namespace tessmark::storage::store_access

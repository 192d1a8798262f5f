// Reads shared by the lists that walk the list keys (private to records/).
#pragma once
#include <string>
#include <unordered_map>

#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

// Creation time of every content group and legacy group, the earliest where both give one.
storage::StorageResult<std::unordered_map<std::string, std::int64_t>> group_creation_times(storage::Connection& conn);

}  // namespace tessmark::records

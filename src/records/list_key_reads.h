// Reads shared by the lists that walk the list keys (private to records/).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/record_lists.h"
#include "storage/list_key_mirror.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

// Creation time of every content group and legacy group, the earliest where both give one.
storage::StorageResult<std::unordered_map<std::string, std::int64_t>> group_creation_times(storage::Connection& conn);
// The same, kept in `store` between calls and brought to the snapshot open on `conn` through
// the key and group change logs, so that a write leaving the groups' times alone reads none.
storage::StorageResult<std::shared_ptr<const std::unordered_map<std::string, std::int64_t>>> kept_group_creation_times(
    storage::StorageState& store, storage::Connection& conn);

// statement_keys and with_list_key_mirror: record_lists.h.

}  // namespace tessmark::records

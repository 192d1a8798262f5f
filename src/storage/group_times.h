// Storage: the content groups' creation times as the lists order by them, kept in the store
// between reads and brought to each reader's snapshot through the change logs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "storage/storage.h"

namespace tessmark::storage {

using GroupTimes = std::unordered_map<std::string, std::int64_t>;

// The times for the snapshot open on `conn`: those kept when no logged write since can move
// them, else those kept with the moved groups read again, else `read_all` (kept for the next
// read unless the snapshot is older than the kept one or the store logs no changes).
StorageResult<std::shared_ptr<const GroupTimes>> kept_group_times(
    StorageState& store, Connection& conn, const std::function<StorageResult<GroupTimes>(Connection&)>& read_all);

}  // namespace tessmark::storage

// Reads shared by the lists that walk the list keys (private to records/).
#pragma once
#include <functional>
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

// The distinct keys a statement's first column gives, rising (NULLs left out).
storage::StorageResult<std::vector<std::int64_t>> statement_keys(storage::Connection& conn, const SqlStatement& keys);

// Runs `read` on the key rows' in-memory copy brought to the snapshot of the read transaction
// open on `conn`: false, without running it, when the copy cannot serve that snapshot.
storage::StorageResult<bool> with_list_key_mirror(storage::StorageState& store, storage::Connection& conn,
                                                  const std::function<void(const storage::ListKeyMirror&)>& read);

}  // namespace tessmark::records

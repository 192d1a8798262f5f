// What the pin sources share inside the folder.
#pragma once
#include <string>
#include <vector>

#include "pins/pins.h"
#include "storage/storage_sql.h"

namespace tessmark::pins {

// (id, position) of a pin list row.
storage::StorageResult<RecordPin> record_pin_from_row(const storage::Row& r);

// Inside the caller's transaction: the group (by id, among the groups that have members of
// the kind) must hold exactly `expected` of that kind, in member order.
storage::StorageResult<void> check_group_members(storage::Connection& conn, storage::RecordKind kind,
                                                 const std::string& group_id, const std::vector<std::string>& expected);

}  // namespace tessmark::pins

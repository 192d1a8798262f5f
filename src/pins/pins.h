// Pins and favorites: the pin lists of each record kind (history, archive, favorites) read,
// set and reordered by the user, and the favorite mark of OCR history records.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::pins {

// One entry of a pin list; the higher position stands first.
struct RecordPin {
  std::string id;
  std::int64_t position = 0;
};
Json record_pins_to_json(const std::vector<RecordPin>& pins);

// The list in reading order (position, then key, descending) in one read transaction.
// OCR records in the recycle bin are left out.
storage::StorageResult<std::vector<RecordPin>> record_pins_load(storage::StorageState& store, std::string_view kind,
                                                                std::string_view scope);

// Inside the caller's write transaction: the named pinned records take the positions they
// hold among themselves, handed out again in the given order; every other pin stays.
storage::StorageResult<void> record_pins_reorder(storage::Connection& conn, std::string_view kind,
                                                 std::string_view scope, const std::vector<std::string>& record_ids);

Result<void> register_pin_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pins

// Sync record identifiers: which strings LAN sync may use to name a record, and the
// local id a record received under one gets on this device.
#pragma once
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace tessmark::storage {

// At most 1024 bytes, no control characters, a first ":" neither first nor last.
StorageResult<void> sync_id_validate(std::string_view identifier);
// "lan-" + lower-case hex SHA-256 of the identifier's bytes (68 characters).
std::string lan_local_record_id(std::string_view identifier);

}  // namespace tessmark::storage

// The parts of records the user edited on this device, each with the time of its last edit,
// kept until LAN sync's group took a round made after it. A device restarted before it is
// back in its group tells its own edits from an old copy by them; nothing here names a group
// or a device.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace tessmark::storage {

enum class EditedPart : std::uint8_t { kText, kFavorite, kGroup, kTags, kNote, kPins };

// Inside the caller's write transaction: the part counts as edited here now.
StorageResult<void> local_edit_note(Connection& conn, RecordKind kind, std::string_view id, EditedPart part);
// The parts of the record edited here, with the time of the last edit of each.
StorageResult<std::map<EditedPart, std::int64_t>> local_edits_read(Connection& conn, RecordKind kind,
                                                                   std::string_view id);
// Since when edits are kept at all: a store opened first by a version without them began later.
StorageResult<std::optional<std::int64_t>> local_edits_kept_since(Connection& conn);
// Edits made at or before `delivered_ms` reached the group: they are forgotten. Answers how many.
StorageResult<std::int64_t> local_edits_forget_until(Connection& conn, std::int64_t delivered_ms);

}  // namespace tessmark::storage

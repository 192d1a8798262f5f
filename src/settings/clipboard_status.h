// The clipboard-collection status record as the back end reports it to the
// front end (command answer and event payload). Produced by the clipboard
// collection; only its JSON form lives here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tessmark::settings {

struct ClipboardCollectionStatus {
  bool enabled = false;
  std::string state = "off";  // "off", "watching" or "blocked"
  std::optional<std::string> error_code;  // why collection is blocked, e.g. "no_types"
  std::uint64_t saved_count = 0;          // the day's collected items
  bool count_available = false;
  std::optional<std::int64_t> last_saved_at;  // ms since the Unix epoch
};

// Compact JSON, members in a fixed order; absent values are written as null.
std::string clipboard_collection_status_to_json(const ClipboardCollectionStatus& status);

}  // namespace tessmark::settings

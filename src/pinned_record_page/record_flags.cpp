// The flags every record object carries, read from the record's id and unknown_json.
#include "pinned_record_page/pinned_record_page.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::pinned_record_page {
namespace {

// Only a JSON boolean true counts: a missing key, the number 1 or the string "true" all read as
// false.
bool is_true(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The length is fixed at prefix plus 64, so a short prefix can't claim an id with a longer one:
// "lan-paste-" plus 64 hex digits is six characters too long for "lan-". Uppercase hex fails.
bool lower_hex_tail(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 64 || id.substr(0, prefix.size()) != prefix) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool canonical_number(std::string_view t, std::uint64_t max) {
  // A leading zero is refused, which rules out "0" as well as "007".
  if (t.empty() || t.size() > 20 || t[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never passes max or wraps. With max 4294967295 and v
    // 429496729, a next digit 5 gives the limit 429496729 and passes; 6 gives 429496728 and fails.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  return v >= 1;
}

// "<prefix><n>-<n>-<n>" with canonical decimal numbers.
bool clipboard_id_form(std::string_view id, std::string_view prefix) {
  if (id.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = id.substr(prefix.size());
  auto first = tail.find('-');
  if (first == std::string_view::npos) return false;
  auto rest = tail.substr(first + 1);
  auto second = rest.find('-');
  if (second == std::string_view::npos) return false;
  // Extra dashes end up in the third part and fail there as non-digits: after the prefix,
  // "12-1700-3" passes and "12-1700-3-4" does not.
  return canonical_number(tail.substr(0, first), 4294967295ull) &&
         canonical_number(rest.substr(0, second), 9223372036854775807ull) &&
         canonical_number(rest.substr(second + 1), 9223372036854775807ull);
}

}  // namespace

RecordFlags record_flags(RecordKind kind, std::string_view id, const Json& unknown, std::int64_t created_at_ms) {
  RecordFlags f;
  const Json empty = Json::object();
  // Binds without copying; `empty` is a named local because j may refer to it until the return.
  // With a non-object, the id can still set flags.
  const Json& j = unknown.is_object() ? unknown : empty;
  f.clipboard_manually_saved = is_true(j, "clipboard_collection_manual");
  auto collection = j.find("clipboard_collection");
  const bool has_collection = collection != j.end() && collection->is_object();
  const bool id_form = (kind == RecordKind::kOcr && clipboard_id_form(id, "clipboard-image-")) ||
                       (kind == RecordKind::kPathRef && clipboard_id_form(id, "clipboard-file-"));
  f.clipboard_collected = f.clipboard_manually_saved || has_collection || id_form;
  if (f.clipboard_collected) {
    // Every collected record gets a time: creation time first, replaced only by a positive integer
    // collected_at_ms.
    f.clipboard_collected_at = created_at_ms;
    if (has_collection) {
      auto at = collection->find("collected_at_ms");
      if (at != collection->end()) {
        if (auto v = json_i64(*at); v && *v > 0) f.clipboard_collected_at = *v;
      }
    }
  }
  f.lan_transfer_received = is_true(j, "lanTransferReceived") ||
                            (kind == RecordKind::kPaste && lower_hex_tail(id, "lan-live-"));
  bool lan_id = false;
  switch (kind) {
    case RecordKind::kOcr: lan_id = lower_hex_tail(id, "lan-"); break;
    case RecordKind::kPaste: lan_id = lower_hex_tail(id, "lan-paste-") || lower_hex_tail(id, "lan-live-"); break;
    case RecordKind::kPathRef: lan_id = lower_hex_tail(id, "lan-file-"); break;
  }
  // A received transfer also counts as a received sync, whether the key or a paste's "lan-live-"
  // id shows it, so the transfer flag is never set alone.
  f.lan_sync_received = is_true(j, "lanSyncReceived") || is_true(j, "lanTransferReceived") || lan_id;
  f.privacy_review_pending = storage::privacy_automatic_reason_of(j).has_value();
  if (auto fav = j.find("favoriteAtMs"); fav != j.end()) {
    if (auto v = json_i64(*fav); v && *v > 0) f.favorited_at = *v;
  }
  return f;
}

}  // namespace tessmark::pinned_record_page

// Record kinds and their per-kind names (tables, keys, pins, labels), the legacy group
// object kept in unknown_json, and the change marks LAN sync collects.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store_core.h"
#include "support/json.h"

namespace tessmark::storage {

class Connection;

// Stored and sent by text; the numbers are fixed.
enum class RecordKind : int { kOcr = 0, kPaste = 1, kPathRef = 2 };
inline constexpr std::array<RecordKind, 3> kRecordKinds = {RecordKind::kOcr, RecordKind::kPaste, RecordKind::kPathRef};

// Everything an operation needs to address one kind's rows.
struct RecordKindTable {
  std::string_view text;                  // "ocr", "paste", "path_ref"
  std::string_view debug;                 // "Ocr", "Paste", "PathRef" (hashed by LAN sync: keep)
  std::string_view record_table;
  std::string_view key_column;
  std::string_view tag_table;
  std::string_view time_column;
  std::string_view live_condition;        // empty when every row is live
  std::string_view label;                 // message label
  std::string_view legacy_group_key;      // key in unknown_json
  std::string_view history_pin_table;
  std::string_view archive_pin_table;
  std::string_view favorites_pin_table;
};

const RecordKindTable& record_kind_table(RecordKind kind);
std::string_view record_kind_text(RecordKind kind);
std::string_view record_kind_debug(RecordKind kind);
std::optional<RecordKind> record_kind_from_text(std::string_view text);
// Pin table of a kind for a scope text ("history", "archive", "favorites").
std::optional<std::string_view> record_kind_pin_table(RecordKind kind, std::string_view scope);

// The group a record named in its unknown_json before content groups had tables.
struct LegacyGroupRef {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;

  bool operator==(const LegacyGroupRef&) const = default;
};
Json legacy_group_to_json(const LegacyGroupRef& group);
// Compact JSON text, keys in field order, createdAtMs left out when absent.
StorageResult<std::string> legacy_group_to_text(const LegacyGroupRef& group);
std::optional<LegacyGroupRef> legacy_group_from_json(const Json& value);

// Per-thread: true while a user's own record command runs; store operations add change
// marks only then. Scoped: the previous value comes back, also on failure.
bool lan_mark_intent_active();
class LanMarkIntentScope {
 public:
  explicit LanMarkIntentScope(bool active = true);
  ~LanMarkIntentScope();
  LanMarkIntentScope(const LanMarkIntentScope&) = delete;
  LanMarkIntentScope& operator=(const LanMarkIntentScope&) = delete;

 private:
  bool previous_;
};

// Adds one change mark when LAN sync's temporary table exists on this connection.
StorageResult<void> lan_mark_intent_add(Connection& conn, RecordKind kind, std::string_view record_id,
                                        std::string_view marker);
// Id of a received group without a local id: "lan-auto-group-" + sha256(a ":" b).
std::string lan_auto_group_id(std::string_view a, std::string_view b);

}  // namespace tessmark::storage

// Record kinds as the record facets use them: the per-kind table names and the LAN change
// marks that user-initiated record changes add.
#pragma once
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "storage/storage.h"

namespace tessmark::storage {

enum class RecordKind : int { kOcr = 0, kPaste = 1, kPathRef = 2 };

struct RecordKindTable {
  std::string_view text;  // "ocr", "paste", "path_ref"
  std::string_view record_table;
  std::string_view key_column;
  std::string_view tag_table;
  std::string_view time_column;
  std::string_view live_condition;  // empty when every row is live
  std::string_view label;           // in messages
  std::string_view legacy_group_key;
  std::string_view history_pin_table, archive_pin_table, favorites_pin_table;
};
const RecordKindTable& record_kind_table(RecordKind kind);
std::string_view record_kind_text(RecordKind kind);

// Per-thread: set around a user's own record command, so its changes leave LAN marks.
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

// Adds one change mark when LAN sync's temporary mark table exists on the connection.
StorageResult<void> lan_mark_intent_add(sqlite3* db, RecordKind kind, const std::string& id,
                                        const std::string& marker);

}  // namespace tessmark::storage

// The per-kind table of record names and the LAN change marks.
#include "storage/facet_kinds.h"

#include "storage/facet_sql.h"

namespace tessmark::storage {

namespace {
// Ties each RecordKind to its table names and holds a per-thread flag that tells whether changes
// should leave LAN marks. The enum value is used directly as an index, so the rows must stay in
// RecordKind's order: kPaste = 1 picks the "paste" row. lan_mark_intent_add does not look at the
// flag itself, so a caller that depends on it has to ask lan_mark_intent_active().
constexpr RecordKindTable kTables[] = {
    {"ocr", "ocr_records", "record_pk", "ocr_record_tags", "timestamp_ms", "deleted_at_ms IS NULL", "图片处理记录", "imageGroup",
     "history_pins", "ocr_archive_pins", "favorite_pins"},
    {"paste", "paste_items", "item_pk", "paste_item_tags", "modified_at_ms", "", "粘贴内容记录", "recordGroup",
     "paste_pins", "paste_archive_pins", "paste_favorite_pins"},
    {"path_ref", "path_references", "path_ref_pk", "path_reference_tags", "created_at_ms", "", "文件引用",
     "recordGroup", "path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"},
};
thread_local bool t_lan_mark_scope = false;
}  // namespace

const RecordKindTable& record_kind_table(RecordKind kind) { return kTables[static_cast<int>(kind)]; }
std::string_view record_kind_text(RecordKind kind) { return record_kind_table(kind).text; }

// Keeps the value found on entry, so scopes nest: a false scope inside a true one gives back true
// when it ends.
LanMarkIntentScope::LanMarkIntentScope(bool active) : previous_(t_lan_mark_scope) { t_lan_mark_scope = active; }
LanMarkIntentScope::~LanMarkIntentScope() { t_lan_mark_scope = previous_; }
bool lan_mark_intent_active() { return t_lan_mark_scope; }

StorageResult<void> lan_mark_intent_add(sqlite3* db, RecordKind kind, const std::string& id,
                                        const std::string& marker) {
  auto exists = facet_sql::query_bool(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name='tessmark_lan_mark_intents')");
  if (!exists) return std::unexpected(exists.error());
  // A missing temp table is an ordinary case: the call succeeds and writes nothing.
  if (!*exists) return {};
  auto r = facet_sql::execute(db, "INSERT OR IGNORE INTO temp.tessmark_lan_mark_intents(kind,id,marker) VALUES (?1,?2,?3)",
                              record_kind_text(kind), id, marker);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tessmark::storage

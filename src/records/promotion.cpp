// Promotion of clipboard-collected records to kept ones, and its event.
#include <chrono>

#include "app/app_context.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

namespace {


// Any kind other than an OCR image or files falls to kPaste, so a newly added kind would be looked
// up in the paste table unless it gets a case here.
RecordKind record_kind_of(SavedItemKind kind) {
  switch (kind) {
    case SavedItemKind::kOcrImage: return RecordKind::kOcr;
    case SavedItemKind::kFiles: return RecordKind::kPathRef;
    default: return RecordKind::kPaste;
  }
}

}  // namespace

// Needs the caller's write transaction: the first failing id ends the loop with an error, and only
// a rollback undoes the rows already updated. Returns the ids actually changed, in input order.
StorageResult<std::vector<std::string>> clipboard_collection_promote_records(Connection& conn, RecordKind kind,
                                                                             const std::vector<std::string>& ids) {
  const std::string table(storage::record_kind_table(kind).record_table);
  const bool ocr = kind == RecordKind::kOcr;
  std::vector<std::string> promoted;
  for (const auto& id : ids) {
    auto extra = conn.query_row("SELECT unknown_json FROM " + table + " WHERE id = ?1" +
                                    (ocr ? " AND deleted_at_ms IS NULL" : ""),
                                [](const storage::Row& r) { return r.get_text(0); }, id);
    if (!extra) return std::unexpected(extra.error());
    // The outer result carries a query failure, the inner optional a missing row; a soft-deleted
    // OCR record also ends up here.
    if (!*extra) return storage::storage_fail(storage::StorageError::not_found("记录", id));
    auto parsed = json_parse(**extra);
    if (!parsed) return storage::storage_fail(storage::StorageError::json(std::nullopt, "invalid unknown_json"));
    if (!storage::json_clipboard_collection_flag(kind, id, *parsed)) continue;
    // For example, {"a":1,"clipboard_collection":true} becomes
    // {"a":1,"clipboard_collection_manual":true}. json('true') stores a JSON boolean, where a
    // plain 'true' would be stored as a string.
    const std::string set =
        "UPDATE " + table +
        " SET unknown_json = json_set(json_remove(unknown_json, '$.clipboard_collection'), "
        "'$.clipboard_collection_manual', json('true'))";
    auto r = ocr ? conn.execute(set + ", row_version = row_version + 1, updated_at_ms = ?2 WHERE id = ?1", id, unix_now_ms())
                 : conn.execute(set + " WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    promoted.push_back(id);
  }
  // The note is kept only while record_write_transaction has this connection open; subscribers
  // hear of it after the commit. An empty list notes nothing.
  note_record_change(conn, kind, promoted, RecordChange::kUpdated);
  return promoted;
}

StorageResult<std::vector<std::string>> clipboard_collection_promote_tx(storage::StorageState& state,
                                                                        const SavedItemOutcome& outcome) {
  return record_write_transaction(state, [&](Connection& conn) {
    return clipboard_collection_promote_records(conn, record_kind_of(outcome.kind), outcome.record_ids);
  });
}

// Sends nothing for an empty list, so a promotion that changed no record raises no event.
void emit_clipboard_collection_promoted(app::AppContext& app, SavedItemKind kind, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  app.emit("clipboard-collection-promoted", Json{{"kind", saved_item_event_kind(kind)}, {"ids", ids}});
}

}  // namespace tessmark::records

// Record counts behind the system tags of the tag choice list.
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

StorageResult<std::int64_t> cleanup_suggested_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT count(*) FROM ai_cleanup_suggestions ac WHERE ac.state = 'suggested' AND "
      "((ac.kind = 'ocr' AND EXISTS(SELECT 1 FROM ocr_records o WHERE o.id = ac.record_id AND "
      "o.deleted_at_ms IS NULL)) OR (ac.kind = 'paste' AND EXISTS(SELECT 1 FROM paste_items p "
      "WHERE p.id = ac.record_id)))");
}

// Counted from the notes (one row per record and kind), not by probing every record.
StorageResult<std::int64_t> noted_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT (SELECT count(*) FROM record_notes rn JOIN ocr_records r ON r.id = rn.record_id WHERE "
      "rn.kind = 'ocr' AND rn.content <> '' AND r.deleted_at_ms IS NULL) + (SELECT count(*) FROM "
      "record_notes rn JOIN paste_items r ON r.id = rn.record_id WHERE rn.kind = 'paste' AND "
      "rn.content <> '') + (SELECT count(*) FROM record_notes rn JOIN path_references r ON r.id = "
      "rn.record_id WHERE rn.kind = 'path_ref' AND rn.content <> '')");
}

StorageResult<std::int64_t> versioned_paste_text_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT count(*) FROM paste_items p WHERE p.kind = 'text' AND EXISTS(SELECT 1 FROM "
      "paste_text_versions pv WHERE pv.item_pk = p.item_pk)");
}

StorageResult<std::int64_t> archived_record_count(storage::Connection& conn) {
  return conn.query_value<std::int64_t>(
      "SELECT (SELECT count(*) FROM ocr_records WHERE archived_month IS NOT NULL AND "
      "deleted_at_ms IS NULL) + (SELECT count(*) FROM paste_items WHERE archived_month IS NOT "
      "NULL) + (SELECT count(*) FROM path_references WHERE archived_month IS NOT NULL)");
}

}  // namespace tessmark::records

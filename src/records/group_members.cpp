// The record conditions of content group members (rows `m` of content_group_members, or the
// member row itself): live, favourite, and the recycle-bin records of a legacy OCR group.
#include "records/content_groups.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

std::string group_member_live_sql() {
  return "((m.kind='ocr' AND EXISTS(SELECT 1 FROM ocr_records r WHERE r.id=m.record_id AND r.deleted_at_ms IS NULL)) OR "
         "(m.kind='paste' AND EXISTS(SELECT 1 FROM paste_items r WHERE r.id=m.record_id)) OR "
         "(m.kind='path_ref' AND EXISTS(SELECT 1 FROM path_references r WHERE r.id=m.record_id)))";
}

std::string group_member_favorite_sql() {
  auto f = [](const char* table, const char* extra) {
    return std::string("EXISTS(SELECT 1 FROM ") + table + " r WHERE r.id=m.record_id" + extra +
           " AND json_type(r.unknown_json,'$.favoriteAtMs')='integer' AND json_extract(r.unknown_json,'$.favoriteAtMs')>0)";
  };
  return "CASE m.kind WHEN 'ocr' THEN " + f("ocr_records", " AND r.deleted_at_ms IS NULL") + " WHEN 'paste' THEN " +
         f("paste_items", "") + " ELSE " + f("path_references", "") + " END";
}

// The key rows hold exactly the live records (see storage/list_keys.cpp); their favourite flag
// (any positive favourite time) holds for every record the stored mark makes one.
std::string group_member_live_join_sql() { return " JOIN record_list_keys k ON k.kind=m.kind AND k.id=m.record_id"; }

std::string group_member_joined_favorite_sql() {
  return "CASE WHEN k.favorite THEN " + group_member_favorite_sql() + " ELSE 0 END";
}

std::string group_member_not_live_ocr_sql() {
  return "kind='ocr' AND NOT EXISTS(SELECT 1 FROM ocr_records r WHERE r.id=record_id AND r.deleted_at_ms IS NULL)";
}

StorageResult<std::vector<std::string>> legacy_group_deleted_ocr_ids(storage::Connection& conn,
                                                                     const std::string& legacy_id) {
  return conn.query_all(
      "SELECT id FROM ocr_records WHERE deleted_at_ms IS NOT NULL AND json_extract(unknown_json,'$.imageGroup.id')=?1 "
      "AND json_type(unknown_json,'$.imageGroup.id')='text' AND NOT EXISTS(SELECT 1 FROM content_group_members m "
      "WHERE m.kind='ocr' AND m.record_id=ocr_records.id) ORDER BY json_extract(unknown_json,'$.imageGroup.position'), id",
      [](const storage::Row& r) { return r.get_text(0); }, legacy_id);
}

}  // namespace tessmark::records

// The clipboard-collection cleanup's view of records: which live records clipboard collection
// created in a time window, whether they are favorites, pinned (themselves or through their
// group) or archived, and a digest of everything stored about them, so an execution can tell
// a record changed since its preview. Also the removal of one record row.
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

namespace {

// SQL fragments for one record kind, pasted straight into statement text, so they must stay fixed
// literals and never carry caller input. `key`, `time` and `asset` are bare column names that get
// their `r.` prefix where they are used, while `original`, `content`, `annotation` and `live`
// already name their alias. `group_live` is written for alias `g`, another record of the same
// table.
struct KindSql {
  const char* table;
  const char* key;
  const char* time;
  const char* asset;
  const char* original;
  const char* content;
  const char* tags;
  const char* annotation;
  const char* live;
  const char* pins[3];
  const char* group_key;
  const char* group_live;
};

// Picks the fragments by kind; whatever is neither OCR nor paste gets the path reference set, so a
// new kind needs its own branch here. The sets are static, so the returned reference stays valid.
const KindSql& kind_sql(RecordKind kind) {
  static const KindSql kOcr{"ocr_records", "record_pk", "timestamp_ms", "image_asset_file_pk", "NULL",
                            "r.result, r.ocr_status, r.prompt_name, r.prompt_text, r.engine, r.model, r.row_version, "
                            "r.sort_key, r.created_at_ms, r.updated_at_ms",
                            "ocr_record_tags",
                            "(SELECT json_array(d.document_json, d.rendered_asset_file_pk, d.updated_at_ms) FROM "
                            "annotation_documents d WHERE d.source_asset_file_pk = r.image_asset_file_pk)",
                            "r.deleted_at_ms IS NULL", {"history_pins", "favorite_pins", "ocr_archive_pins"},
                            "imageGroup", "g.deleted_at_ms IS NULL"};
  // Pastes have no deleted mark, so `live` and `group_live` are the constant 1. Their fallback
  // time is the last modification, where the other two kinds use a timestamp or creation time.
  static const KindSql kPaste{"paste_items", "item_pk", "modified_at_ms", "asset_file_pk", "NULL",
                              "r.kind, r.text_content, r.filename, r.byte_size, r.line_count", "paste_item_tags", "NULL",
                              "1", {"paste_pins", "paste_favorite_pins", "paste_archive_pins"}, "recordGroup", "1"};
  static const KindSql kPath{"path_references", "path_ref_pk", "created_at_ms", "backup_asset_file_pk",
                             "r.original_path", "r.original_path, r.backup_path, r.filename, r.byte_size",
                             "path_reference_tags", "NULL", "1",
                             {"path_reference_pins", "path_reference_favorite_pins", "path_reference_archive_pins"},
                             "recordGroup", "1"};
  return kind == RecordKind::kOcr ? kOcr : kind == RecordKind::kPaste ? kPaste : kPath;
}

// Builds a 0 or 1 expression over alias `r`: pinned in one of the kind's three pin tables, or
// sharing a group id with a record that is. For a paste the first term is EXISTS(SELECT 1 FROM
// paste_pins pin WHERE pin.item_pk = r.item_pk).
std::string pinned_sql(const KindSql& k) {
  std::string direct, group;
  for (int i = 0; i < 3; ++i) {
    const std::string pin = k.pins[i];
    direct += std::string(i ? " OR " : "") + "EXISTS(SELECT 1 FROM " + pin + " pin WHERE pin." + k.key + " = r." + k.key + ")";
    // The group is matched by its id inside the extra JSON and only within the same table. The
    // 'text' test keeps records with no group id, or one of another type, from matching.
    group += std::string(i ? " OR " : "") + "EXISTS(SELECT 1 FROM " + k.table + " g JOIN " + pin + " pin ON pin." + k.key +
             " = g." + k.key + " WHERE " + k.group_live + " AND json_type(r.unknown_json, '$." + k.group_key +
             ".id') = 'text' AND json_extract(g.unknown_json, '$." + k.group_key +
             ".id') = json_extract(r.unknown_json, '$." + k.group_key + ".id'))";
  }
  return "(" + direct + " OR " + group + ")";
}

}  // namespace

// `from` is inclusive and `before` exclusive: 1000 and 2000 take times 1000 to 1999. An absent
// bound or id binds NULL, which switches its condition off. The statement sets no order, so
// callers must not rely on one.
StorageResult<std::vector<ClipboardCleanupCandidate>> clipboard_cleanup_candidates(
    Connection& conn, RecordKind kind, std::optional<std::int64_t> from, std::optional<std::int64_t> before,
    const std::optional<std::string>& id) {
  const KindSql& k = kind_sql(kind);
  // A record without the key makes the comparison NULL, which COALESCE turns into 0; a stored 0
  // also gives 0, and 1700 gives 1.
  const std::string favorite =
      "COALESCE(json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, "
      "'$.favoriteAtMs') > 0, 0)";
  const std::string pinned = pinned_sql(k);
  // The collection time wins when it is a positive integer; a missing, zero or non-integer value
  // falls back to the kind's own time column.
  const std::string collected =
      "CASE WHEN json_type(r.unknown_json, '$.clipboard_collection.collected_at_ms') = 'integer' AND "
      "json_extract(r.unknown_json, '$.clipboard_collection.collected_at_ms') > 0 THEN json_extract(r.unknown_json, "
      "'$.clipboard_collection.collected_at_ms') ELSE r." + std::string(k.time) + " END";
  // json_array keeps the values apart, so moving text from one column to the next still changes
  // the digest. Tags are sorted by key first, so the same set reads the same. Adding, dropping or
  // reordering an element changes the digests, and previews taken before would no longer match.
  const std::string identity = "json_array(r." + std::string(k.key) + ", r.id, r." + k.time + ", r." + k.asset +
                               ", r.archived_month, r.unknown_json, " + k.content + ", " + pinned +
                               ", (SELECT group_concat(tag_pk, ',') FROM (SELECT tag_pk FROM " + k.tags + " WHERE " +
                               k.key + " = r." + k.key + " ORDER BY tag_pk)), " + k.annotation + ")";
  // Broad origin test here; the exact rule (manual keeps, id forms) is applied per row below.
  const std::string sql = "SELECT r.id, " + favorite + ", " + pinned + ", r.archived_month IS NOT NULL, r." + k.asset +
                          ", " + k.original + ", " + identity + ", r.unknown_json FROM " + k.table + " r WHERE " +
                          k.live + " AND (?1 IS NULL OR (" + collected + ") >= ?1) AND (?2 IS NULL OR (" + collected +
                          ") < ?2) AND (?3 IS NULL OR r.id = ?3)";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(from, before, id); !b) return std::unexpected(b.error());
  std::vector<ClipboardCleanupCandidate> out;
  // The column numbers follow the SELECT list above, so both must change together.
  auto walked = st->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto rid = row.get_text(0);
    auto fav = row.get_bool(1);
    auto pin = row.get_bool(2);
    auto arch = row.get_bool(3);
    auto asset = row.get_opt_i64(4);
    auto original = row.get_opt_text(5);
    auto ident = row.get_text(6);
    auto extra = row.get_json(7);
    if (!rid) return std::unexpected(rid.error());
    if (!ident) return std::unexpected(ident.error());
    for (const auto* b : {&fav, &pin, &arch})
      if (!*b) return std::unexpected(b->error());
    if (!asset) return std::unexpected(asset.error());
    if (!original) return std::unexpected(original.error());
    if (!extra) return std::unexpected(extra.error());
    // A record that fails the collection rule is skipped without an error; the rule needs the
    // parsed JSON and the id, so it runs here and not in the SQL.
    if (!storage::json_clipboard_collection_flag(kind, *rid, *extra)) return {};
    out.push_back(ClipboardCleanupCandidate{*asset, *rid, sha256_hex(*ident), *original, *fav, *pin, *arch, kind});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Deletes by id without testing whether the record is live. An id that matches no row is not an
// error, and the change is noted all the same.
StorageResult<void> delete_record_row(Connection& conn, RecordKind kind, const std::string& id) {
  auto st = conn.prepare("DELETE FROM " + std::string(kind_sql(kind).table) + " WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  note_record_change(conn, kind, {id}, RecordChange::kDeleted);
  return {};
}

}  // namespace tessmark::records

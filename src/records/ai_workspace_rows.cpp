// The record rows the workspace tools touch beyond the shared readers: saved text and image
// lookups under the agent's filter, and the text edits of one record.
#include "records/records.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

StorageResult<std::optional<std::int64_t>> live_ocr_record_pk(Connection& conn, const std::string& id) {
  return conn.query_row("SELECT record_pk FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL",
                        [](const storage::Row& r) { return r.get_i64(0); }, id);
}

StorageResult<void> ocr_current_text_set(Connection& conn, std::int64_t record_pk, const std::string& text,
                                         std::int64_t now_ms) {
  auto written = conn.execute(
      "UPDATE ocr_records SET result=?2,row_version=row_version+1,updated_at_ms=?3 WHERE record_pk=?1", record_pk,
      text, now_ms);
  if (!written) return std::unexpected(written.error());
  return {};
}

StorageResult<std::optional<std::string>> paste_text_content(Connection& conn, const std::string& id) {
  auto row = conn.query_row("SELECT text_content FROM paste_items WHERE id=?1 AND kind='text'",
                            [](const storage::Row& r) { return r.get_opt_text(0); }, id);
  if (!row) return std::unexpected(row.error());
  return *row ? **row : std::nullopt;
}

StorageResult<std::int64_t> paste_item_pk(Connection& conn, const std::string& id) {
  return conn.query_value<std::int64_t>("SELECT item_pk FROM paste_items WHERE id=?1", id);
}

StorageResult<std::optional<ToolSavedTextRow>> tool_saved_text_row(Connection& conn, RecordKind kind,
                                                                   const std::string& condition,
                                                                   const storage::SqlValues& values) {
  const std::string statement =
      kind == RecordKind::kOcr
          ? "SELECT 'text', length(CAST(result AS BLOB)),\n            CASE WHEN length(CAST(result AS BLOB)) <= ?2 "
            "THEN result ELSE NULL END\n            FROM ocr_records r WHERE id = ?1"
          : "SELECT kind, length(CAST(text_content AS BLOB)),\n            CASE WHEN kind = 'text' AND "
            "length(CAST(text_content AS BLOB)) <= ?2\n                THEN text_content ELSE NULL END FROM paste_items "
            "r WHERE id = ?1";
  auto stmt = conn.prepare(statement + " AND " + condition);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ToolSavedTextRow>{};
  const auto r = stmt->row();
  auto kind_text = r.get_text(0);
  auto length = r.get_opt_i64(1);
  auto text = r.get_opt_text(2);
  if (!kind_text || !length || !text)
    return std::unexpected(!kind_text ? kind_text.error() : !length ? length.error() : text.error());
  return ToolSavedTextRow{*kind_text, *length, *text};
}

StorageResult<std::optional<ToolImageRow>> tool_image_row(Connection& conn, RecordKind kind,
                                                          const std::string& condition,
                                                          const storage::SqlValues& values) {
  const bool ocr = kind == RecordKind::kOcr;
  const std::string column = ocr ? "image_asset_file_pk" : "asset_file_pk";
  auto stmt = conn.prepare(
      "SELECT " + std::string(ocr ? "'image'" : "r.kind") + ", r." + column +
      ", a.rendered_asset_file_pk,\n                    a.source_asset_file_pk IS NOT NULL,\n"
      "                    CASE WHEN a.source_asset_file_pk IS NOT NULL\n                         THEN "
      "a.rendered_asset_file_pk ELSE r." + column + " END\n             FROM " + (ocr ? "ocr_records" : "paste_items") +
      " r\n             LEFT JOIN annotation_documents a ON a.source_asset_file_pk = r." + column +
      "\n             WHERE r.id = ?1 AND " + condition);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ToolImageRow>{};
  const auto r = stmt->row();
  auto kind_text = r.get_text(0);
  auto own = r.get_opt_i64(1), rendered = r.get_opt_i64(2), shown = r.get_opt_i64(4);
  auto annotated = r.get_i64(3);
  if (!kind_text) return std::unexpected(kind_text.error());
  if (!own) return std::unexpected(own.error());
  if (!rendered) return std::unexpected(rendered.error());
  if (!shown) return std::unexpected(shown.error());
  if (!annotated) return std::unexpected(annotated.error());
  return ToolImageRow{*kind_text, *own, *rendered, *shown, *annotated};
}

}  // namespace tessmark::records

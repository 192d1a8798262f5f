// Record-table reads that the storage cleanup and the history export need: which asset files
// records still use, the locations path references name, the purge of long-deleted OCR
// records with their image, and the rows an export takes.
#include <filesystem>

#include "records/record_maintenance.h"
#include "records/records.h"
#include "records/row_support.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;

namespace {

// Runs a one-parameter query: `arg` is bound to ?1 and the first error ends the read. The callers
// filter NULL keys out in their SQL, so the list holds real file keys.
StorageResult<std::vector<std::int64_t>> int_column(Connection& conn, const std::string& sql, std::int64_t arg) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, arg); !b) return std::unexpected(b.error());
  return storage::collect_i64_column(*st);
}

// A stored path resolved against the data directory: an absolute one stands as it is.
std::string resolve_in(const std::string& data_dir, const std::string& stored) {
  // The `/` operator of std::filesystem drops the left side when the right one is absolute:
  // "/data" with "img/a.png" gives "/data/img/a.png", with "/mnt/a.png" just "/mnt/a.png". The
  // disk is not consulted, so the result may name a file that is gone.
  return (std::filesystem::path(data_dir) / stored).string();
}

// A managed path wins over an external one. Only the managed path is resolved against the data
// directory; the external one is returned as stored, and with neither set the result is empty.
std::optional<std::string> asset_path(const std::string& data_dir, const std::optional<std::string>& managed,
                                      const std::optional<std::string>& external) {
  if (managed) return resolve_in(data_dir, *managed);
  return external;
}

}  // namespace

// A deleted OCR record still holds its image until the cutoff reaches its deletion time. With a
// cutoff of 1000, a record deleted at 1001 keeps its file in this list, while one deleted at 1000
// no longer does. UNION also drops duplicates, so a file shared by several records appears once.
StorageResult<std::vector<std::int64_t>> record_asset_file_references(Connection& conn, std::int64_t cutoff_ms) {
  return int_column(conn,
                    "SELECT image_asset_file_pk FROM ocr_records WHERE image_asset_file_pk IS NOT NULL AND "
                    "(deleted_at_ms IS NULL OR deleted_at_ms > ?1) "
                    "UNION SELECT asset_file_pk FROM paste_items WHERE asset_file_pk IS NOT NULL "
                    "UNION SELECT backup_asset_file_pk FROM path_references WHERE backup_asset_file_pk IS NOT NULL",
                    cutoff_ms);
}

// Takes the other side of the same cutoff (<= here, > above), so no deleted record falls between
// the two. A file can still be in both lists, when a live or recently deleted record shares the
// image; being listed here does not make it unused.
StorageResult<std::vector<std::int64_t>> deleted_ocr_image_files(Connection& conn, std::int64_t cutoff_ms) {
  return int_column(conn,
                    "SELECT DISTINCT image_asset_file_pk FROM ocr_records WHERE image_asset_file_pk IS NOT NULL "
                    "AND deleted_at_ms IS NOT NULL AND deleted_at_ms <= ?1",
                    cutoff_ms);
}

// Paths come back as stored, with duplicates merged. A backup path may be relative to the data
// directory, as the export below resolves it, so resolve it before comparing it with paths on
// disk.
StorageResult<std::vector<std::string>> path_reference_locations(Connection& conn) {
  auto st = conn.prepare(
      "SELECT original_path FROM path_references UNION "
      "SELECT backup_path FROM path_references WHERE backup_path IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  return detail::text_column_rows(*st);
}

StorageResult<void> purge_deleted_ocr_records_of_image(Connection& conn, std::int64_t asset_file_pk,
                                                       std::int64_t cutoff_ms) {
  // Live records have a NULL deletion time, for which the comparison is not true, so they stay
  // even when they share the image.
  auto st = conn.prepare(
      "DELETE FROM ocr_records WHERE image_asset_file_pk = ?1 AND deleted_at_ms <= ?2 RETURNING id");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(asset_file_pk, cutoff_ms); !b) return std::unexpected(b.error());
  // Reading the RETURNING rows is what runs the delete, and it yields the ids that the change note
  // needs; after the delete they could no longer be looked up.
  auto ids = detail::text_column_rows(*st);
  if (!ids) return std::unexpected(ids.error());
  note_record_change(conn, RecordKind::kOcr, std::move(*ids), RecordChange::kDeleted);
  return {};
}

// Appends to `out` without clearing it, so one list can gather several kinds. `condition` goes
// into the SQL as written and may use the aliases r and a (d and e for OCR only); its parameters
// are bound from `values`. It ends the statement, so any ordering has to come with it.
StorageResult<void> export_record_rows(Connection& conn, const std::string& data_dir, RecordKind kind,
                                       const std::string& condition, const storage::SqlValues& values,
                                       std::vector<ExportRecordRow>& out) {
  const auto& table = storage::record_kind_table(kind);
  // A favourite is a positive JSON integer: 1700000000000 is exported as the time, while 0, a
  // string or a missing key gives no favourite time.
  const std::string favorite =
      "COALESCE((json_type(r.unknown_json, '$.favoriteAtMs') = 'integer'\n    AND CAST(json_extract(r.unknown_json, "
      "'$.favoriteAtMs') AS INTEGER) > 0), 0)";
  // Each kind must fill the same 17 columns, since the reader below goes by position: 0 to 3
  // common, 4 to 10 from `kind_columns` (seven expressions, NULL where a kind has none), 11 and 12
  // the asset, 13 to 15 the annotation, 16 the extra JSON.
  std::string kind_columns, asset_column, joins, annotation_columns = "NULL, NULL, NULL";
  switch (kind) {
    case RecordKind::kOcr:
      kind_columns = "r.result, r.ocr_status, NULL, NULL, NULL, NULL, NULL";
      asset_column = "r.image_asset_file_pk";
      // Annotations hang on the image file, not the record, so records sharing an image export the
      // same document. The left joins keep records that have no annotation or no rendered image.
      joins = " LEFT JOIN annotation_documents d ON d.source_asset_file_pk = r.image_asset_file_pk"
              " LEFT JOIN asset_files e ON e.asset_file_pk = d.rendered_asset_file_pk";
      annotation_columns = "e.managed_path, e.external_path, d.document_json";
      break;
    case RecordKind::kPaste:
      kind_columns = "r.text_content, NULL, r.kind, r.filename, r.byte_size, NULL, NULL";
      asset_column = "r.asset_file_pk";
      break;
    case RecordKind::kPathRef:
      kind_columns = "NULL, NULL, NULL, r.filename, r.byte_size, r.original_path, r.backup_path";
      asset_column = "r.backup_asset_file_pk";
      break;
  }
  const std::string sql = "SELECT r.id, r." + std::string(table.time_column) + ", r.archived_month, CASE WHEN " +
                          favorite + " THEN CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) END, " +
                          kind_columns + ", a.managed_path, a.external_path, " + annotation_columns +
                          ", r.unknown_json FROM " + std::string(table.record_table) +
                          " r LEFT JOIN asset_files a ON a.asset_file_pk = " + asset_column + joins + " WHERE " +
                          condition;
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = storage::bind_sql_values(*st, values); !b) return std::unexpected(b.error());
  return st->each_row([&](const storage::Row& row) -> StorageResult<void> {
    ExportRecordRow rec;
    rec.kind = kind;
    auto id = row.get_text(0);
    auto ts = row.get_i64(1);
    auto month = row.get_opt_text(2);
    auto fav = row.get_opt_i64(3);
    auto content = row.get_opt_text(4);
    auto status = row.get_opt_text(5);
    auto paste_kind = row.get_opt_text(6);
    auto filename = row.get_opt_text(7);
    auto size = row.get_opt_i64(8);
    auto original = row.get_opt_text(9);
    auto backup = row.get_opt_text(10);
    auto managed = row.get_opt_text(11);
    auto external = row.get_opt_text(12);
    auto e_managed = row.get_opt_text(13);
    auto e_external = row.get_opt_text(14);
    // Column 15 is skipped here because how it is read depends on its stored type, checked further
    // down.
    auto extra = row.get_json(16);
    if (!id) return std::unexpected(id.error());
    for (const auto* r : {&month, &content, &status, &paste_kind, &filename, &original, &backup, &managed, &external,
                          &e_managed, &e_external})
      if (!*r) return std::unexpected(r->error());
    if (!ts) return std::unexpected(ts.error());
    if (!fav) return std::unexpected(fav.error());
    if (!size) return std::unexpected(size.error());
    if (!extra) return std::unexpected(extra.error());
    // Checked before the unsigned cast below, which would turn -1 into 18446744073709551615.
    if (*size && **size < 0) return storage::storage_fail(StorageError::sqlite("integral value out of range: byte_size"));
    rec.id = *id;
    rec.timestamp = *ts;
    rec.archived_month = *month;
    rec.favorited_at = *fav;
    rec.content = *content;
    rec.ocr_status = *status;
    rec.paste_kind = *paste_kind;
    rec.filename = *filename;
    if (*size) rec.byte_size = static_cast<std::uint64_t>(**size);
    const auto asset = asset_path(data_dir, *managed, *external);
    switch (kind) {
      case RecordKind::kOcr: rec.image_path = asset; break;
      case RecordKind::kPaste: rec.file_path = asset; break;
      case RecordKind::kPathRef:
        rec.file_path = *original;
        // The backup's asset file comes first; the record's own backup path, resolved against the
        // data directory, is used only when the asset gives no path.
        rec.backup_path = asset ? asset : (*backup ? std::optional(resolve_in(data_dir, **backup)) : std::nullopt);
        break;
    }
    // Columns 13 and 14 are constant NULL for pastes and path references, so this stays empty for
    // them.
    rec.edited_image_path = asset_path(data_dir, *e_managed, *e_external);
    if (!row.is_null(15)) {
      // A numeric cell becomes a JSON number directly. Integers keep their own type, as a double
      // would round 9007199254740993 to 9007199254740992.
      if (row.type(15) == SQLITE_INTEGER || row.type(15) == SQLITE_FLOAT) {
        auto n = row.get_f64(15);
        if (!n) return std::unexpected(n.error());
        rec.annotation = row.type(15) == SQLITE_INTEGER ? Json(*row.get_i64(15)) : Json(*n);
      } else {
        auto doc = row.get_json(15);
        if (!doc) return std::unexpected(doc.error());
        rec.annotation = std::move(*doc);
      }
    }
    rec.extra = std::move(*extra);
    // The row is added only once every column has been read, so a failing row leaves no
    // half-filled entry in `out`.
    out.push_back(std::move(rec));
    return {};
  });
}

}  // namespace tessmark::records

// Row readers and single-record loaders: one column order and one set of conversions.
#include "storage/assets.h"
#include "storage/storage_sql.h"

#include <filesystem>

namespace tessmark::storage {
namespace {

// Moves a column into its field; the first failure is kept and ends the chain.
template <class T>
bool take(StorageResult<T>&& value, T& field, std::optional<StorageError>& error) {
  // On failure the field keeps its default and false ends the caller's && chain, so no later
  // column is read and the error kept is that of the first bad column.
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

// Gives the row only when no column failed; a partly filled row is dropped in favour of the error.
template <class R>
StorageResult<R> finish(R row, std::optional<StorageError>& error) {
  if (error) return std::unexpected(std::move(*error));
  return row;
}

std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

}  // namespace

// The numbers are positions in kOcrRecordColumns, so that list and this reader must change
// together. The versions stay empty here; ocr_record_load_with_versions fills them with a second
// query.
StorageResult<OcrRecordRow> ocr_record_from_row(const Row& row) {
  OcrRecordRow r;
  std::optional<StorageError> e;
  // Each reader below: the && chain stops at the first failed column and leaves its error in e.
  (void)(take(row.get_i64(0), r.record_pk, e) && take(row.get_text(1), r.id, e) &&
         take(row.get_i64(2), r.timestamp_ms, e) && take(row.get_text(3), r.result, e) &&
         take(row.get_opt_text(4), r.ocr_status, e) && take(row.get_opt_text(5), r.prompt_name, e) &&
         take(row.get_opt_text(6), r.prompt_text, e) && take(row.get_opt_text(7), r.engine, e) &&
         take(row.get_opt_text(8), r.model, e) && take(row.get_opt_i64(9), r.image_asset_file_pk, e) &&
         take(row.get_opt_text(10), r.archived_month, e) && take(row.get_i64(11), r.sort_key, e) &&
         take(row.get_i64(12), r.row_version, e) && take(row.get_opt_i64(13), r.deleted_at_ms, e) &&
         take(row.get_opt_text(14), r.delete_batch_id, e) && take(row.get_json(15), r.unknown_json, e) &&
         take(row.get_i64(16), r.created_at_ms, e) && take(row.get_i64(17), r.updated_at_ms, e));
  return finish(std::move(r), e);
}

// Positions follow kOcrVersionColumns. The row does not carry its record's key, because the loader
// already selects versions by that key.
StorageResult<OcrVersionRow> ocr_version_from_row(const Row& row) {
  OcrVersionRow r;
  std::optional<StorageError> e;
  (void)(take(row.get_i64(0), r.version_pk, e) && take(row.get_text(1), r.id, e) &&
         take(row.get_i64(2), r.ordinal, e) && take(row.get_text(3), r.result, e) &&
         take(row.get_opt_text(4), r.prompt_name, e) && take(row.get_opt_text(5), r.prompt_text, e) &&
         take(row.get_opt_text(6), r.engine, e) && take(row.get_opt_text(7), r.model, e) &&
         take(row.get_i64(8), r.timestamp_ms, e) && take(row.get_json(9), r.unknown_json, e));
  return finish(std::move(r), e);
}

StorageResult<PasteItemRow> paste_item_from_row(const Row& row) {
  PasteItemRow r;
  std::optional<StorageError> e;
  std::string kind;
  // The kind is read into a local string first, since its text has to be translated to the enum
  // before the remaining columns are taken.
  const bool ok = take(row.get_i64(0), r.item_pk, e) && take(row.get_text(1), r.id, e) && take(row.get_text(2), kind, e);
  if (ok) {
    // Exact, case-sensitive: anything else is a conversion failure of column 2.
    if (kind == "text") {
      r.kind = PasteItemKind::kText;
    } else if (kind == "image") {
      r.kind = PasteItemKind::kImage;
    } else {
      // Naming column 2 makes an unknown kind, for example "Image", fail like any other column
      // that cannot be converted, instead of passing as the default kText.
      e = row.conversion_error(2, StorageError::invalid_data("未知 paste kind：" + kind).display());
    }
  }
  // Tests e rather than ok, because an unknown kind sets e while ok is still true. Reading on
  // after either failure could replace the first error with a later one.
  if (!e) {
    (void)(take(row.get_opt_text(3), r.text_content, e) && take(row.get_i64(4), r.asset_file_pk, e) &&
           take(row.get_text(5), r.filename, e) && take(row.get_i64(6), r.byte_size, e) &&
           take(row.get_i64(7), r.line_count, e) && take(row.get_i64(8), r.modified_at_ms, e) &&
           take(row.get_opt_text(9), r.archived_month, e) && take(row.get_json(10), r.unknown_json, e));
  }
  return finish(std::move(r), e);
}

// Both backup fields are handed on as stored, even when both are set; path_reference_backup_file
// decides which one counts.
StorageResult<PathReferenceRow> path_reference_from_row(const Row& row) {
  PathReferenceRow r;
  std::optional<StorageError> e;
  (void)(take(row.get_i64(0), r.path_ref_pk, e) && take(row.get_text(1), r.id, e) &&
         take(row.get_text(2), r.original_path, e) && take(row.get_opt_i64(3), r.backup_asset_file_pk, e) &&
         take(row.get_opt_text(4), r.backup_path, e) && take(row.get_text(5), r.filename, e) &&
         take(row.get_i64(6), r.byte_size, e) && take(row.get_i64(7), r.created_at_ms, e) &&
         take(row.get_opt_text(8), r.archived_month, e) && take(row.get_json(9), r.unknown_json, e));
  return finish(std::move(r), e);
}

// Neither path is checked here, so a row without any still loads. path_reference_backup_file
// reports that case when it needs the path.
StorageResult<AssetFileRow> asset_file_from_row(const Row& row) {
  AssetFileRow r;
  std::optional<StorageError> e;
  (void)(take(row.get_i64(0), r.asset_file_pk, e) && take(row.get_opt_text(1), r.managed_path, e) &&
         take(row.get_opt_text(2), r.external_path, e) && take(row.get_text(3), r.role, e) &&
         take(row.get_opt_i64(4), r.byte_size, e) && take(row.get_opt_i64(5), r.modified_at_ms, e) &&
         take(row.get_opt_text(6), r.sha256, e) && take(row.get_bool(7), r.is_present, e) &&
         take(row.get_opt_i64(8), r.retained_at_ms, e) && take(row.get_opt_text(9), r.retained_reason, e) &&
         take(row.get_json(10), r.unknown_json, e));
  return finish(std::move(r), e);
}

StorageResult<std::optional<OcrRecordRow>> ocr_record_load_with_versions(Connection& conn, std::int64_t record_pk,
                                                                         bool include_versions) {
  // Built once, on the first call, and then shared by all threads; the language makes this
  // initialization thread-safe.
  static const std::string record_sql = select_sql(kOcrRecordColumns, "FROM ocr_records WHERE record_pk = ?1");
  static const std::string versions_sql =
      select_sql(kOcrVersionColumns, "FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal");
  auto record = conn.query_row(record_sql, ocr_record_from_row, record_pk);
  // Returns early for a failed query, for no such record and when versions are not wanted. In the
  // last case versions is empty, just as for a record that has none.
  if (!record || !*record || !include_versions) return record;
  auto versions = conn.query_all(versions_sql, ocr_version_from_row, record_pk);
  // A failure here fails the whole load, so a caller that asked for versions does not get a record
  // that merely seems to have none.
  if (!versions) return std::unexpected(versions.error());
  (*record)->versions = std::move(*versions);
  return record;
}

StorageResult<std::optional<OcrRecordRow>> storage_get_ocr_record(StorageState& state, std::string_view id,
                                                                  bool include_versions) {
  // The guard is declared before the transaction and so is destroyed after it: a rollback on an
  // early return still runs while the connection is held.
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  // One snapshot for the key, the record and its versions.
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // Soft-deleted records are filtered out here, because the loader called below takes any record
  // with the key.
  auto pk = conn.query_row("SELECT record_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                           [](const Row& r) { return r.get_i64(0); }, id);
  if (!pk) return std::unexpected(pk.error());  // the transaction rolls back
  // Starts as a success holding no record, which is the answer for an unknown or soft-deleted id.
  // That path commits as well.
  StorageResult<std::optional<OcrRecordRow>> result = std::optional<OcrRecordRow>();
  // *pk is the optional key inside the successful result and **pk the key itself, so "no such row"
  // stays apart from a failed query.
  if (*pk) {
    result = ocr_record_load_with_versions(conn, **pk, include_versions);
    if (!result) return result;
  }
  // A failed commit is returned in place of the record, even though the record has already been
  // read.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return result;
}

// A single statement already sees one state of the database, so no transaction is opened as it is
// for an OCR record. Paste items have no soft delete, hence no live condition.
StorageResult<std::optional<PasteItemRow>> storage_get_paste_item(StorageState& state, std::string_view id) {
  static const std::string sql = select_sql(kPasteItemColumns, "FROM paste_items WHERE id = ?1");
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_row(sql, paste_item_from_row, id);
}

// Takes a connection so that code already holding one can use it within its own lock or
// transaction; storage_get_path_reference is the same read with the lock taken first.
StorageResult<std::optional<PathReferenceRow>> storage_query_path_reference(Connection& conn, std::string_view id) {
  static const std::string sql = select_sql(kPathReferenceColumns, "FROM path_references WHERE id = ?1");
  return conn.query_row(sql, path_reference_from_row, id);
}

StorageResult<std::optional<PathReferenceRow>> storage_get_path_reference(StorageState& state, std::string_view id) {
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return storage_query_path_reference(guard->connection(), id);
}

// The lock lasts for this one read. path_reference_backup_file therefore resolves the path after
// it has been released.
StorageResult<std::optional<AssetFileRow>> storage_get_asset_file(StorageState& state, std::int64_t asset_file_pk) {
  static const std::string sql = select_sql(kAssetFileColumns, "FROM asset_files WHERE asset_file_pk = ?1");
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_row(sql, asset_file_from_row, asset_file_pk);
}

// Tries the asset file first and the stored backup path second. It only works out a path and does
// not look whether a file is there.
StorageResult<std::optional<std::string>> path_reference_backup_file(StorageState& state, const PathReferenceRow& row) {
  const auto no_data_dir = [] {
    return storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  };
  if (row.backup_asset_file_pk) {
    auto asset = storage_get_asset_file(state, *row.backup_asset_file_pk);
    if (!asset) return std::unexpected(asset.error());
    // A key whose asset row no longer exists is no error: control falls through to the stored
    // backup path below.
    if (*asset) {
      if ((*asset)->managed_path) {
        auto dir = state.data_dir();
        if (!dir) return no_data_dir();
        // A managed path that cannot be resolved ends the call with that error; backup_path is not
        // tried instead.
        auto p = managed_path_resolve(*dir, *(*asset)->managed_path);
        if (!p) return std::unexpected(p.error());
        return std::optional<std::string>(std::move(*p));
      }
      // An external path is returned as stored and needs no data directory, so it also works for a
      // store that has none.
      if ((*asset)->external_path) return std::optional<std::string>(*(*asset)->external_path);
      // An asset row with neither path breaks the schema's rule, so it is reported as an integrity
      // error rather than hidden by falling back to backup_path.
      return storage_fail(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                  std::to_string(*row.backup_asset_file_pk)));
    }
  }
  // The directory is asked for before backup_path is looked at, so a store without one gets the
  // error here whatever the row holds.
  auto dir = state.data_dir();
  if (!dir) return no_data_dir();
  if (!row.backup_path) return std::optional<std::string>();
  // An absolute path is used unchanged and a relative one is joined to the data directory: with
  // "/data", the stored "backup/a.txt" becomes "/data/backup/a.txt".
  if (row.backup_path->starts_with('/')) return std::optional<std::string>(*row.backup_path);
  return std::optional<std::string>((std::filesystem::path(*dir) / *row.backup_path).string());
}

}  // namespace tessmark::storage

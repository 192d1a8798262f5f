// Records: reads and purges for the storage cleanup, the history export, the clipboard
// collection cleanup, the start-up purge and the retention pass.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- reads and purges for the storage cleanup and the history export ----


// Asset files a record still uses: every paste item's and path-reference backup's file, and
// the image of each OCR record that is live or was deleted after `cutoff_ms`.
StorageResult<std::vector<std::int64_t>> record_asset_file_references(storage::Connection& conn,
                                                                      std::int64_t cutoff_ms);
// Images of OCR records deleted at or before `cutoff_ms`.
StorageResult<std::vector<std::int64_t>> deleted_ocr_image_files(storage::Connection& conn, std::int64_t cutoff_ms);
// Every path reference's original path and, where set, its backup path.
StorageResult<std::vector<std::string>> path_reference_locations(storage::Connection& conn);
// Inside record_write_transaction: removes the OCR records that show the image and were
// deleted at or before `cutoff_ms`.
StorageResult<void> purge_deleted_ocr_records_of_image(storage::Connection& conn, std::int64_t asset_file_pk,
                                                       std::int64_t cutoff_ms);

// One record as the history export reads it; paths resolved against the data directory.
struct ExportRecordRow {
  storage::RecordKind kind = storage::RecordKind::kOcr;
  std::string id;
  std::int64_t timestamp = 0;
  std::optional<std::string> archived_month;
  std::optional<std::int64_t> favorited_at;
  std::optional<std::string> content, ocr_status, paste_kind, filename;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> image_path, file_path, backup_path, edited_image_path;
  std::optional<Json> annotation;
  Json extra = Json::object();  // the row's unknown_json
};
// Rows of `kind` matching `condition` (over the alias r, values in placeholder order),
// appended to `out` in the order SQLite yields them.
StorageResult<void> export_record_rows(storage::Connection& conn, const std::string& data_dir, storage::RecordKind kind,
                                       const std::string& condition, const storage::SqlValues& values,
                                       std::vector<ExportRecordRow>& out);


// ---- records of the clipboard-collection cleanup ----


// One clipboard-collected record that a cleanup may remove, with what protects it and a
// fingerprint of its whole stored state (row, tags, pins, annotation).
struct ClipboardCleanupCandidate {
  std::optional<std::int64_t> asset_file;
  std::string id;
  std::string fingerprint;
  std::optional<std::string> original_path;
  bool favorite = false, pinned = false, archived = false;
  storage::RecordKind kind = storage::RecordKind::kOcr;
};
// Live records of `kind` that clipboard collection created, collected in [from, before);
// with `id`, at most that record.
StorageResult<std::vector<ClipboardCleanupCandidate>> clipboard_cleanup_candidates(
    storage::Connection& conn, storage::RecordKind kind, std::optional<std::int64_t> from,
    std::optional<std::int64_t> before, const std::optional<std::string>& id);
// Inside record_write_transaction.
StorageResult<void> delete_record_row(storage::Connection& conn, storage::RecordKind kind, const std::string& id);

// ---- the start-up purge and file use ----


// Inside record_write_transaction: removes at most `limit` OCR records soft-deleted at or
// before `cutoff_ms`, the earliest deletions first, with the annotation documents of their
// images; answers the ids removed.
StorageResult<std::vector<std::string>> purge_soft_deleted_ocr_records(storage::Connection& conn,
                                                                       std::int64_t cutoff_ms, std::int64_t limit);
// SQL condition: a record of any kind (soft-deleted OCR records too) uses the asset file
// whose key is the SQL expression `asset_file_pk`.
std::string record_file_use_sql(std::string_view asset_file_pk);

// Inside record_write_transaction: archives the records the enabled rules select (not
// `exempt`) into the month of their creation; OCR rows also get row_version + 1.
StorageResult<storage::ArchivedRecords> archive_by_retention(storage::Connection& conn,
                                                             const storage::RetentionPolicy& policy,
                                                             const std::vector<std::string>& exempt);

}  // namespace tessmark::records

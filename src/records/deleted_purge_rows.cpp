// The start-up purge of OCR records soft-deleted long ago, and the record columns through
// which a stored file is in use.
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;

// Rows are read in full first, earliest deletion first, and a row deleted exactly at the cutoff is
// included. Returns only the ids whose delete took effect. No transaction is opened here.
StorageResult<std::vector<std::string>> purge_soft_deleted_ocr_records(Connection& conn, std::int64_t cutoff_ms,
                                                                       std::int64_t limit) {
  struct Purgeable {
    std::int64_t pk;
    std::string id;
    std::optional<std::int64_t> image;
  };
  auto rows = conn.query_all(
      "SELECT record_pk, id, image_asset_file_pk FROM ocr_records\n"
      "WHERE deleted_at_ms IS NOT NULL AND deleted_at_ms <= ?1\n"
      "ORDER BY deleted_at_ms, record_pk\n"
      "LIMIT ?2",
      [](const storage::Row& r) -> StorageResult<Purgeable> {
        auto pk = r.get_i64(0);
        auto id = r.get_text(1);
        auto image = r.get_opt_i64(2);
        // These test whether each column could be read; a NULL image is a valid, empty value. One
        // unreadable row stops the purge before any delete.
        if (!pk || !id || !image) return std::unexpected(StorageError::sqlite("unreadable purge row"));
        return Purgeable{*pk, *id, *image};
      },
      cutoff_ms, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    auto changed = conn.execute("DELETE FROM ocr_records WHERE record_pk = ?1", row.pk);
    if (!changed) return std::unexpected(changed.error());
    // No row changed means the record is already gone, so it is neither reported nor followed by
    // annotation deletes.
    if (*changed == 0) continue;
    if (row.image) {
      if (auto r = storage::annotation_documents_delete_for_asset(conn, *row.image, unix_now_ms()); !r)
        return std::unexpected(r.error());
    }
    ids.push_back(row.id);
  }
  note_record_change(conn, storage::RecordKind::kOcr, ids, RecordChange::kDeleted);
  return ids;
}

// The argument is pasted into the SQL as it stands, so it may be a number or a column expression,
// but not one qualified with r or p, which would bind to the inner tables. Soft-deleted records
// still count as use. Wrap the result in parentheses before joining it with AND or NOT.
std::string record_file_use_sql(std::string_view asset_file_pk) {
  const std::string pk(asset_file_pk);
  return "EXISTS(SELECT 1 FROM ocr_records r WHERE r.image_asset_file_pk = " + pk +
         ") OR EXISTS(SELECT 1 FROM paste_items p WHERE p.asset_file_pk = " + pk +
         ") OR EXISTS(SELECT 1 FROM path_references r WHERE r.backup_asset_file_pk = " + pk + ")";
}

}  // namespace tessmark::records

// The stored file facts of one record, as a content group shows its members and as start-up
// recovery checks a found image: nothing is opened on disk.
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;

StorageResult<std::optional<PasteItemFileRow>> paste_item_file_row(Connection& conn, const std::string& id) {
  return conn.query_row(
      "SELECT p.kind, f.managed_path, f.external_path FROM paste_items p JOIN asset_files f ON f.asset_file_pk = "
      "p.asset_file_pk WHERE p.id = ?1",
      [](const storage::Row& r) -> StorageResult<PasteItemFileRow> {
        auto k = r.get_text(0);
        auto managed = r.get_opt_text(1);
        auto external = r.get_opt_text(2);
        if (!k) return std::unexpected(k.error());
        if (!managed) return std::unexpected(managed.error());
        if (!external) return std::unexpected(external.error());
        return PasteItemFileRow{std::move(*k), std::move(*managed), std::move(*external)};
      },
      id);
}

StorageResult<std::optional<PathReferenceFileRow>> path_reference_file_row(Connection& conn, const std::string& id) {
  return conn.query_row(
      "SELECT original_path, backup_asset_file_pk, backup_path, unknown_json FROM path_references WHERE id = ?1",
      [](const storage::Row& r) -> StorageResult<PathReferenceFileRow> {
        auto original = r.get_text(0);
        auto backup_pk = r.get_opt_i64(1);
        auto backup = r.get_opt_text(2);
        auto extra = r.get_json(3);
        if (!original) return std::unexpected(original.error());
        if (!backup_pk) return std::unexpected(backup_pk.error());
        if (!backup) return std::unexpected(backup.error());
        if (!extra) return std::unexpected(extra.error());
        return PathReferenceFileRow{std::move(*original), *backup_pk, std::move(*backup), std::move(*extra)};
      },
      id);
}

StorageResult<bool> ocr_record_shows_managed_file(Connection& conn, const std::string& managed_path) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
      "WHERE f.managed_path = ?1)",
      managed_path);
}

StorageResult<bool> ocr_record_id_taken(Connection& conn, const std::string& id) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM ocr_records WHERE id = ?1)", id);
}

}  // namespace tessmark::records

// Statements of the paste item and path reference commands: a reference's backup key,
// deletion, relocation and favourite mark, a paste item's file key and deletion, and the
// items stored at one file. Writers run inside the caller's record write transaction.
#include "records/record_edits.h"
#include "records/records.h"
#include "records/row_support.h"
#include "storage/local_edits.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

// The two optionals answer different questions: the outer one is empty when no reference has this
// id, the inner one when the row exists but its backup column is NULL.
StorageResult<std::optional<std::optional<std::int64_t>>> path_reference_backup_key(Connection& conn,
                                                                                    const std::string& id) {
  return conn.query_row("SELECT backup_asset_file_pk FROM path_references WHERE id = ?1",
                        [](const storage::Row& r) { return r.get_opt_i64(0); }, id);
}

// Answers the number of rows removed. An unknown id is a success with 0 and raises no change
// signal.
StorageResult<std::int64_t> delete_path_reference_row(Connection& conn, const std::string& id) {
  auto deleted = conn.execute("DELETE FROM path_references WHERE id = ?1", id);
  if (deleted && *deleted > 0) note_record_change(conn, RecordKind::kPathRef, {id}, RecordChange::kDeleted);
  return deleted;
}

// The row is found by path_ref_pk alone; id only goes into the change note, so the caller must
// pass both for the same record.
StorageResult<void> relocate_path_reference_row(Connection& conn, std::int64_t path_ref_pk, const std::string& id,
                                                const std::string& original_path, const std::string& filename) {
  auto updated = conn.execute("UPDATE path_references SET original_path = ?2, filename = ?3 WHERE path_ref_pk = ?1",
                              path_ref_pk, original_path, filename);
  if (!updated) return std::unexpected(updated.error());
  note_record_change(conn, RecordKind::kPathRef, {id}, RecordChange::kUpdated);
  return {};
}

StorageResult<std::optional<bool>> path_reference_is_favorite(Connection& conn, const std::string& id) {
  // A missing favoriteAtMs extracts as NULL, and NULL > 0 is NULL again, which COALESCE turns into
  // 0. So 1000 reads as true, 0 or an absent key as false, and an unknown id as none.
  return conn.query_row(
      "SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM path_references WHERE id=?1",
      [](const storage::Row& r) { return r.get_bool(0); }, id);
}

StorageResult<std::int64_t> set_path_reference_favorite(Connection& conn, const std::string& id, bool favorite,
                                                        std::int64_t now) {
  // Marking a favourite again keeps its first time: with 1000 stored and now 2000 it stays 1000,
  // while a missing, non-integer or non-positive value becomes 2000. The row still counts as
  // changed, so the notes below are written either way. In the removal, "?2 > 0" gives the second
  // bound value a place in the statement; a now of 0 or less would therefore remove nothing.
  auto changed = favorite
                     ? conn.execute("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs',\n"
                                    "CASE WHEN json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
                                    "json_extract(unknown_json, '$.favoriteAtMs') > 0\n"
                                    "THEN json_extract(unknown_json, '$.favoriteAtMs') ELSE ?2 END) WHERE id = ?1",
                                    id, now)
                     : conn.execute("UPDATE path_references SET unknown_json = json_remove(unknown_json, "
                                    "'$.favoriteAtMs') WHERE id = ?1 AND ?2 > 0",
                                    id, now);
  if (changed && *changed > 0) {
    // A failure here is returned even though the row was updated, so that the caller's record
    // write transaction rolls the mark back with it.
    if (auto e = storage::local_edit_note(conn, RecordKind::kPathRef, id, storage::EditedPart::kFavorite); !e)
      return std::unexpected(e.error());
    note_record_change(conn, RecordKind::kPathRef, {id}, RecordChange::kUpdated);
  }
  return changed;
}

// Pins are found through the reference's row, so this must run before delete_path_reference_row:
// once that row is gone the subquery gives NULL and matches no pin. Having no pins is a success.
StorageResult<void> delete_path_reference_favorite_pins(Connection& conn, const std::string& id) {
  auto r = conn.execute("DELETE FROM path_reference_favorite_pins WHERE path_ref_pk = (SELECT path_ref_pk FROM "
                        "path_references WHERE id = ?1)",
                        id);
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::optional<std::int64_t>> paste_item_asset_key(Connection& conn, const std::string& id) {
  return conn.query_row("SELECT asset_file_pk FROM paste_items WHERE id = ?1",
                        [](const storage::Row& r) { return r.get_i64(0); }, id);
}

// The file key is held in the row deleted here, so a caller that needs it must ask
// paste_item_asset_key first.
StorageResult<std::int64_t> delete_paste_item_row(Connection& conn, const std::string& id) {
  auto deleted = conn.execute("DELETE FROM paste_items WHERE id = ?1", id);
  if (deleted && *deleted > 0) note_record_change(conn, RecordKind::kPaste, {id}, RecordChange::kDeleted);
  return deleted;
}

StorageResult<std::vector<std::pair<std::string, std::optional<std::string>>>> paste_items_at_file(
    storage::StorageState& state, const std::optional<std::string>& managed_path, const std::string& path) {
  // Items without an asset_files row drop out despite the LEFT JOIN, since both path tests fail on
  // NULL; an empty hash thus means a file row without one. With no managed path only the external
  // path can match. Latest modified come first, ties going to the higher item_pk.
  return detail::id_rows_locked<std::optional<std::string>>(
      state,
      "SELECT p.id, f.sha256 FROM paste_items p LEFT JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
      "WHERE (?1 IS NOT NULL AND f.managed_path = ?1) OR f.external_path = ?2 "
      "ORDER BY p.modified_at_ms DESC, p.item_pk DESC",
      managed_path, path);
}

StorageResult<std::optional<storage::PasteItemRow>> paste_item_by_pk(Connection& conn, std::int64_t item_pk) {
  return conn.query_row("SELECT " + std::string(storage::kPasteItemColumns) + " FROM paste_items WHERE item_pk = ?1",
                        storage::paste_item_from_row, item_pk);
}

StorageResult<void> unarchive_record_keeping_activity(Connection& conn, std::string_view kind, const std::string& id,
                                                      std::int64_t now_ms) {
  auto record_kind = storage::record_kind_from_text(kind);
  // Stops before any SQL is built, because the table name below is joined into the statement text
  // and must come from a known kind.
  if (!record_kind) return storage::storage_fail(storage::StorageError::invalid_data("unknown record kind " + std::string(kind)));
  // Only OCR rows raise row_version and take now_ms as their update time; other kinds just lose
  // the month. Their "?2 IS NOT NULL" holds for any integer and lets both statements take the same
  // two values. Neither tests whether the record was archived, so a live one is also updated and
  // signalled.
  const std::string unarchive =
      kind == "ocr" ? "UPDATE ocr_records SET archived_month=NULL, row_version=row_version+1, updated_at_ms=?2 WHERE id=?1"
                    : "UPDATE " + std::string(storage::record_kind_table(*record_kind).record_table) +
                          " SET archived_month=NULL WHERE id=?1 AND ?2 IS NOT NULL";
  auto r = conn.execute(unarchive, id, now_ms);
  if (!r) return std::unexpected(r.error());
  if (*r > 0) note_record_change(conn, *record_kind, {id}, RecordChange::kUpdated);
  return {};
}

}  // namespace tessmark::records

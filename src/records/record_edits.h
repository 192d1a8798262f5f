// Records: the statements the history commands run inside the caller's record write
// transaction (soft deletion and undo, versions, manual edits, permanent deletion with files,
// paste item and path reference changes, favourite marks).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record_writers.h"
#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- history record statements (inside the caller's record write transaction) ----

// Ids of the OCR records soft-deleted under `batch`, newest first. Takes a connection itself.
StorageResult<std::vector<std::string>> ocr_record_ids_in_delete_batch(storage::StorageState& state,
                                                                       const std::string& batch);
// Soft-deletes the live ones of `ids` under `batch`; answers how many changed.
StorageResult<std::int64_t> soft_delete_ocr_records(storage::Connection& conn, const std::vector<std::string>& ids,
                                                    std::int64_t now, const std::string& batch);
// Brings back every record of the batch; answers how many changed.
StorageResult<std::int64_t> undo_ocr_delete_batch(storage::Connection& conn, const std::string& token,
                                                  std::int64_t now);
// Deletes a version of a live record holding `expected` as its row version (never its last
// one); the record takes the text of its latest remaining version. Answers the record_pk.
StorageResult<std::int64_t> delete_ocr_record_version(storage::Connection& conn, const std::string& record_id,
                                                      const std::string& version_id, std::int64_t expected);
// Archived live records back on top of the active history, the first id highest; answers the ids moved.
StorageResult<std::vector<std::string>> move_archived_ocr_to_active(storage::Connection& conn,
                                                                    const std::vector<std::string>& ids);

struct OcrLiveKey {
  std::int64_t pk = 0, row_version = 0;
};
// The key and row version of the live (not soft-deleted) record with that id.
StorageResult<std::optional<OcrLiveKey>> ocr_live_key(storage::Connection& conn, const std::string& id);
// The image key of the live record with that id (outer none: no such record).
StorageResult<std::optional<std::optional<std::int64_t>>> ocr_live_image_asset_pk(storage::Connection& conn,
                                                                                  const std::string& id);
// The row's own fields from `input` (its versions are the caller's); absent sort key keeps the row's.
StorageResult<void> update_ocr_record_fields(storage::Connection& conn, std::int64_t record_pk,
                                             const OcrRecordInput& input, std::optional<std::int64_t> image_pk,
                                             std::optional<std::int64_t> sort_key);
// The row shows a manual edit's text.
StorageResult<void> set_ocr_manual_edit_text(storage::Connection& conn, std::int64_t record_pk, const std::string& id,
                                             const std::string& text, const std::optional<std::string>& engine,
                                             std::int64_t now);
// A live record imported again: `sort_key` (the top) and the import stamp $.lastImportedAtMs.
StorageResult<void> move_ocr_record_to_top_reimported(storage::Connection& conn, const std::string& id,
                                                      std::int64_t sort_key, std::int64_t now);

// What a permanent deletion did: the ids removed, the files queued for collection and the
// files kept (still used, or outside the data directory).
struct RecordFilesRemoval {
  std::vector<std::string> removed;
  std::vector<std::int64_t> queued;
  std::uint64_t kept = 0;
};
// "ocr", "paste" or "path".
bool record_files_kind_known(std::string_view kind);
// Deletes the records of that kind (soft-deleted OCR records are left) with their annotation
// documents, and queues the files no other row uses.
StorageResult<RecordFilesRemoval> delete_records_with_files_rows(storage::Connection& conn, std::string_view kind,
                                                                 const std::vector<std::string>& ids,
                                                                 std::int64_t now);

// ---- paste item and path reference statements ----

// The backup key of the reference with that id (outer none: no such reference).
StorageResult<std::optional<std::optional<std::int64_t>>> path_reference_backup_key(storage::Connection& conn,
                                                                                    const std::string& id);
// Inside the caller's record write transaction; answers the rows deleted.
StorageResult<std::int64_t> delete_path_reference_row(storage::Connection& conn, const std::string& id);
// The reference points at its file's new location.
StorageResult<void> relocate_path_reference_row(storage::Connection& conn, std::int64_t path_ref_pk,
                                                const std::string& id, const std::string& original_path,
                                                const std::string& filename);
// Whether the reference is a favourite (none: no such reference).
StorageResult<std::optional<bool>> path_reference_is_favorite(storage::Connection& conn, const std::string& id);
// Marks (keeping an earlier time) or unmarks the reference as a favourite; answers the rows changed.
StorageResult<std::int64_t> set_path_reference_favorite(storage::Connection& conn, const std::string& id,
                                                        bool favorite, std::int64_t now);
StorageResult<void> delete_path_reference_favorite_pins(storage::Connection& conn, const std::string& id);
// The file key of the paste item with that id.
StorageResult<std::optional<std::int64_t>> paste_item_asset_key(storage::Connection& conn, const std::string& id);
// Inside the caller's record write transaction; answers the rows deleted.
StorageResult<std::int64_t> delete_paste_item_row(storage::Connection& conn, const std::string& id);
// Paste items stored at that file (managed path, or external path), newest first, with the
// file's digest. Takes a connection itself.
StorageResult<std::vector<std::pair<std::string, std::optional<std::string>>>> paste_items_at_file(
    storage::StorageState& state, const std::optional<std::string>& managed_path, const std::string& path);

// The paste item with that key.
StorageResult<std::optional<storage::PasteItemRow>> paste_item_by_pk(storage::Connection& conn, std::int64_t item_pk);
// Inside the caller's record write transaction: the record ("ocr", "paste" or "path_ref") back
// in the active history; its activity row is the caller's to put back.
StorageResult<void> unarchive_record_keeping_activity(storage::Connection& conn, std::string_view kind,
                                                      const std::string& id, std::int64_t now_ms);

// ---- favourite marks and the retention pass ----


// Inside record_write_transaction: sets the mark (kept when already set) or clears it with the
// record's favourite pin; answers the record's key. OCR records in the recycle bin are missing.
StorageResult<std::int64_t> set_record_favorite(storage::Connection& conn, storage::RecordKind kind,
                                                const std::string& id, bool favorite);

}  // namespace tessmark::records

// Records: the month archive (archived path references, the batches that move records into
// and out of a month).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- the month archive ----

// Members in the order of the keys on writing (= positions of the positional form).
struct PathRefArchiveDto {
  std::optional<std::int64_t> restored_at;
  std::string id;
  bool clipboard_manually_saved = false;
  bool clipboard_collected = false;
  std::optional<std::int64_t> clipboard_collected_at;
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::string original_path;
  std::optional<std::string> backup_path;
  std::string filename;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t timestamp = 0;
  bool exists = false;
  std::string archive_month;
  std::vector<std::string> tag_ids;
  std::optional<std::int64_t> favorited_at;
  std::optional<std::string> search_note_excerpt;  // never read

  bool operator==(const PathRefArchiveDto&) const = default;
};

// The archived path reference with that id; none when missing or active.
StorageResult<std::optional<PathRefArchiveDto>> load_path_ref_archive_dto(storage::Connection& conn,
                                                                          const std::string& data_dir,
                                                                          const std::string& id);
// Inside the caller's record write transaction. With a backup key the row keeps no backup path.
StorageResult<void> upsert_path_ref_archive_dto(storage::Connection& conn, const PathRefArchiveDto& record,
                                                std::optional<std::int64_t> backup_asset_file_pk, bool overwrite);

// One batch on `month` inside the caller's record write transaction: removals (OCR records
// soft-deleted under `batch_id`, path references deleted), then put-backs, then writes, with
// the image or backup key of each written record by id; answers the removed records as they
// were just before their removal.
StorageResult<std::vector<HistoryRecordDto>> write_history_archive_month(
    storage::Connection& conn, const std::string& data_dir, const std::string& month, const std::string& batch_id,
    const std::vector<std::string>& remove_ids, std::vector<HistoryRecordDto>& restore,
    std::vector<HistoryRecordDto>& upsert, std::map<std::string, std::optional<std::int64_t>>& images);
StorageResult<std::vector<PathRefArchiveDto>> write_path_ref_archive_month(
    storage::Connection& conn, const std::string& data_dir, const std::string& month,
    const std::vector<std::string>& remove_ids, std::vector<PathRefArchiveDto>& restore,
    std::vector<PathRefArchiveDto>& upsert, std::map<std::string, std::optional<std::int64_t>>& backups);

// The month of one record (none: back to the active history), inside the caller's record
// write transaction. An OCR record put back goes above every other; a soft-deleted one is left.
StorageResult<void> write_record_archive_month(storage::Connection& conn, storage::RecordKind kind,
                                               const std::string& id, const std::optional<std::string>& month,
                                               std::int64_t now);
// The month (and for OCR records the sort key) a record had before a move, put back as it was.
StorageResult<void> restore_record_archive_month(storage::Connection& conn, storage::RecordKind kind,
                                                 const std::string& id, const std::optional<std::string>& month,
                                                 const std::optional<std::int64_t>& sort_key);

}  // namespace tessmark::records

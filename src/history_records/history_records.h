// OCR history records as the front end sees them: the HistoryRecordDto / HistoryVersionDto
// transfer forms (writing, strict reading, positional form), the store reads that build a
// record (by id, or from a row with its image checked on disk), the store write of a record
// given in that form, and the small shared rules (extra JSON, archive month, image key).
// The commands that create and change records live in history_commands/.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::storage {
class Connection;
}

namespace tessmark::history_records {

using storage::StorageResult;

struct HistoryVersionDto {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::int64_t timestamp = 0;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> ocr_status;

  bool operator==(const HistoryVersionDto&) const = default;
};

// Members in the order of the keys on writing (= positions of the positional form).
struct HistoryRecordDto {
  std::optional<std::int64_t> restored_at;
  std::string id;
  bool clipboard_manually_saved = false;
  bool clipboard_collected = false;
  std::optional<std::int64_t> clipboard_collected_at;
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::int64_t timestamp = 0;
  std::string result;
  std::optional<std::string> image_path;
  std::optional<std::int64_t> image_asset_file_pk;
  bool has_annotation = false;
  std::optional<std::string> ocr_status;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::vector<HistoryVersionDto> versions;
  std::optional<std::uint64_t> version_count;
  std::optional<std::string> latest_version_id;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::int64_t> sort_key;
  std::optional<std::int64_t> row_version;
  std::optional<std::string> archive_month;
  std::optional<std::int64_t> favorited_at;
  std::vector<std::string> tag_ids;
  std::optional<std::string> search_note_excerpt;  // answers to a search only; never read

  bool operator==(const HistoryRecordDto&) const = default;
};

// ---- transfer forms ----

// Compact JSON, keys in member order, empty optionals left out, UTF-8 unescaped.
void serialize_history_record_dto(const HistoryRecordDto& record, std::string& out);
void serialize_history_record_array(const std::vector<HistoryRecordDto>& records, std::string& out);
// The same as JSON values, for embedding in a command's answer object.
Json history_record_to_json(const HistoryRecordDto& record);
Json history_records_to_json(const std::vector<HistoryRecordDto>& records);
Json history_version_to_json(const HistoryVersionDto& version);

// Object or positional (array) form; the first broken rule gives the reader's message.
std::expected<HistoryRecordDto, std::string> deserialize_history_record_dto(const Json& value);
// A record's `versions` value: an array of versions in object or positional form.
std::expected<std::vector<HistoryVersionDto>, std::string> deserialize_history_version_dto(const Json& value);
// A command argument holding a list of records: an array, read in order.
std::expected<std::vector<HistoryRecordDto>, std::string> deserialize_history_record_list(const Json& value);

// ---- shared rules ----

// {"ocrStatus":"incomplete"} for exactly "incomplete", else {}.
Json ocr_status_extra_json(const std::optional<std::string>& status);
// The extra JSON an inserted record starts with (clipboard, favourite and LAN facts).
Json history_record_extra_json(const HistoryRecordDto& record);
// "incomplete" for partial-OCR ids (one "ai-base:", "ai-edit:" or "manual-base:" prefix
// dropped) or an extra JSON saying so; none otherwise.
std::optional<std::string> record_json_ocr_status(std::string_view id, const Json& extra);
// favoriteAtMs when it is a whole number above 0.
std::optional<std::int64_t> record_json_favorite_at(const Json& extra);
// "YYYY-MM" with month 01..12, or nothing.
StorageResult<void> validate_archive_month(const std::optional<std::string>& month);
// A key the front end sent for a record image: positive and naming an asset_files row.
// Takes a connection itself: never call it while holding one.
StorageResult<std::int64_t> ocr_image_asset_pk_check(storage::StorageState& state, std::int64_t asset_file_pk);

// ---- store reads ----

// Builds the transfer form from a row (its versions consumed) and facts read elsewhere;
// no store access. versionCount, latestVersionId and searchNoteExcerpt stay absent.
HistoryRecordDto record_extra_flags(storage::OcrRecordRow row, std::vector<std::string> tag_ids,
                                    std::optional<std::string> image_path, bool has_annotation,
                                    std::optional<std::int64_t> restored_at);

// The live record with that id (archived included, soft-deleted never) with all versions,
// on a connection the caller holds. The image path is the stored location, not checked.
StorageResult<std::optional<HistoryRecordDto>> load_history_record_dto(storage::Connection& conn,
                                                                       const std::optional<std::string>& data_dir,
                                                                       const std::string& id);

// One list item from a row: tags, annotation flag and restore time under one read
// transaction, then the image verified on disk without the lock (size, time, and content
// when the location is shared or external). An image that fails the check is left out with
// one line on stderr; it never fails the item. Takes a connection itself.
StorageResult<HistoryRecordDto> history_records_to_dtos(storage::StorageState& state, storage::OcrRecordRow row);

// asset_files rows for many keys in one statement; rows in SQLite's order, missing keys skipped.
StorageResult<std::vector<storage::AssetFileRow>> asset_file_rows_by_pks(storage::Connection& conn,
                                                                         const std::vector<std::int64_t>& keys);

// ---- store write ----

// One above the largest sort_key of all OCR rows (archived and soft-deleted included), 1
// for an empty table; Integrity "OCR sort_key 已达到 INTEGER 上限" at the top of the range.
StorageResult<std::int64_t> ocr_records_max_sort_key(storage::Connection& conn);

// Inside the caller's write transaction: inserts the record, or with `overwrite` replaces
// the row with the same id (soft-deleted ones too), keeping its time, tags and extra JSON.
// The image key is the one the caller resolved; the record's own image fields are ignored.
StorageResult<void> upsert_history_record_dto(storage::Connection& conn, const HistoryRecordDto& record,
                                              std::optional<std::int64_t> image_asset_file_pk, bool overwrite);

}  // namespace tessmark::history_records

// Typed rows of the record tables and asset_files, their one reader each, and the
// single-record loaders. Queries elsewhere that select a row type's column list (the
// k...Columns constants, in that order) hand each result row to the matching reader.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql.h"
#include "storage/store_core.h"
#include "support/json.h"

namespace tessmark::storage {

inline constexpr std::string_view kOcrRecordColumns =
    "record_pk, id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, image_asset_file_pk, "
    "archived_month, sort_key, row_version, deleted_at_ms, delete_batch_id, unknown_json, created_at_ms, updated_at_ms";
inline constexpr std::string_view kOcrVersionColumns =
    "version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json";
inline constexpr std::string_view kPasteItemColumns =
    "item_pk, id, kind, text_content, asset_file_pk, filename, byte_size, line_count, modified_at_ms, archived_month, "
    "unknown_json";
inline constexpr std::string_view kPathReferenceColumns =
    "path_ref_pk, id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, created_at_ms, "
    "archived_month, unknown_json";
inline constexpr std::string_view kAssetFileColumns =
    "asset_file_pk, managed_path, external_path, role, byte_size, modified_at_ms, sha256, is_present, retained_at_ms, "
    "retained_reason, unknown_json";

struct OcrVersionRow {
  std::int64_t version_pk = 0;
  std::string id;
  std::int64_t ordinal = 0;
  std::string result;
  std::optional<std::string> prompt_name, prompt_text, engine, model;
  std::int64_t timestamp_ms = 0;
  Json unknown_json;
};

struct OcrRecordRow {
  std::int64_t record_pk = 0;
  std::string id;
  std::int64_t timestamp_ms = 0;
  std::string result;
  std::optional<std::string> ocr_status, prompt_name, prompt_text, engine, model;
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::string> archived_month;
  std::int64_t sort_key = 0;
  std::int64_t row_version = 0;
  std::optional<std::int64_t> deleted_at_ms;
  std::optional<std::string> delete_batch_id;
  Json unknown_json;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::vector<OcrVersionRow> versions;  // filled only by the loaders
};

enum class PasteItemKind { kText, kImage };

struct PasteItemRow {
  std::int64_t item_pk = 0;
  std::string id;
  PasteItemKind kind = PasteItemKind::kText;
  std::optional<std::string> text_content;
  std::int64_t asset_file_pk = 0;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
  std::optional<std::string> archived_month;
  Json unknown_json;
};

struct PathReferenceRow {
  std::int64_t path_ref_pk = 0;
  std::string id;
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> archived_month;
  Json unknown_json;
};

// One occurrence of a file at one location. Exactly one path is set by the schema; the
// row does not re-check it (resolution does).
struct AssetFileRow {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path;   // relative to the data directory
  std::optional<std::string> external_path;  // used unchanged
  std::string role;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
  bool is_present = false;
  std::optional<std::int64_t> retained_at_ms;
  std::optional<std::string> retained_reason;
  Json unknown_json;
};

StorageResult<OcrRecordRow> ocr_record_from_row(const Row& row);
StorageResult<OcrVersionRow> ocr_version_from_row(const Row& row);
StorageResult<PasteItemRow> paste_item_from_row(const Row& row);
StorageResult<PathReferenceRow> path_reference_from_row(const Row& row);
StorageResult<AssetFileRow> asset_file_from_row(const Row& row);

// The live OCR record with that id (soft-deleted ones are absent), read in one snapshot.
StorageResult<std::optional<OcrRecordRow>> storage_get_ocr_record(StorageState& state, std::string_view id,
                                                                  bool include_versions);
// The OCR record with that key, live or soft-deleted, on a connection the caller holds.
StorageResult<std::optional<OcrRecordRow>> ocr_record_load_with_versions(Connection& conn, std::int64_t record_pk,
                                                                         bool include_versions);
StorageResult<std::optional<PasteItemRow>> storage_get_paste_item(StorageState& state, std::string_view id);
StorageResult<std::optional<PathReferenceRow>> storage_get_path_reference(StorageState& state, std::string_view id);
StorageResult<std::optional<PathReferenceRow>> storage_query_path_reference(Connection& conn, std::string_view id);
// The backup copy of a path reference: its asset file, else its stored backup path
// (relative to the data directory); none when it has neither.
StorageResult<std::optional<std::string>> path_reference_backup_file(StorageState& state, const PathReferenceRow& row);
StorageResult<std::optional<AssetFileRow>> storage_get_asset_file(StorageState& state, std::int64_t asset_file_pk);

}  // namespace tessmark::storage

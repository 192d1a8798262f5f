// Storage: the stored rows of the record kinds (OCR records and versions, paste items, path
// references, asset files), their reads, and record facts kept in unknown_json.
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

// ---- record rows ----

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

// ---- record facts read from unknown_json and small per-record lookups ----

// Collected automatically by the clipboard monitor: a manual keep says no, a
// "clipboard_collection" object says yes, else the kind's collected id form decides
// ("clipboard-image-" for OCR, "clipboard-file-" for path references, three numbers).
bool json_clipboard_collection_flag(RecordKind kind, std::string_view id, const Json& extra);
// The id form alone (mode 0: images, 2: files), as the file recovery needs it.
bool clipboard_collected_id_form(int mode, std::string_view text);
// When the clipboard monitor took the record in; `created_at_ms` when it kept no time.
std::optional<std::int64_t> record_json_clipboard_collected_at(RecordKind kind, std::string_view id,
                                                               const Json& extra, std::int64_t created_at_ms);
// Arrived from another device: a LAN key in unknown_json, or a LAN-received id of the kind.
bool record_json_lan_received(RecordKind kind, std::string_view id, const Json& extra);
StorageResult<std::optional<std::int64_t>> record_restored_at(Connection& conn, RecordKind kind,
                                                              const std::string& id);
// The file path of an asset file row (managed path under the data directory, else the
// external path); absent without row, without path, or for a managed path that is unsafe.
StorageResult<std::optional<std::string>> asset_file_paths_by_pk(Connection& conn,
                                                                 const std::optional<std::string>& data_dir,
                                                                 std::int64_t asset_file_pk);
// Whether an asset_files row registers this managed path (compared byte for byte).
StorageResult<bool> asset_file_managed_path_exists(Connection& conn, std::string_view managed_path);

}  // namespace tessmark::storage

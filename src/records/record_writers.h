// Records: the writers of each kind. OCR rows and their versions, saved items, image files and
// their duplicates, collected images, paste items (texts and images kept as asset files), path
// references, promotion of collected records, and the identifiers and folders new records use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "settings/settings_store.h"
#include "source_apps/source_apps.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::app {
class AppContext;
}

namespace tessmark::records {

// ---- store write ----

// One above the largest sort_key of all OCR rows (archived and soft-deleted included), 1
// for an empty table; Integrity "OCR sort_key 已达到 INTEGER 上限" at the top of the range.
StorageResult<std::int64_t> ocr_records_max_sort_key(storage::Connection& conn);

// Inside the caller's write transaction: inserts the record, or with `overwrite` replaces
// the row with the same id (soft-deleted ones too), keeping its time, tags and extra JSON.
// The image key is the one the caller resolved; the record's own image fields are ignored.
StorageResult<void> upsert_history_record_dto(storage::Connection& conn, const HistoryRecordDto& record,
                                              std::optional<std::int64_t> image_asset_file_pk, bool overwrite);

// ---- saved items ----

// Stored and sent by number: keep the values.
enum class SavedItemKind : int { kText = 0, kOcrImage = 1, kPasteImage = 2, kFiles = 3 };

// The records a save wrote and the file behind each (entry i of both lists).
struct SavedItemOutcome {
  std::vector<std::string> record_ids;
  std::vector<std::string> paths;
  SavedItemKind kind = SavedItemKind::kOcrImage;
  std::uint64_t created_count = 0;  // records the save inserted (file saves count them)
  // The save gave no record a tag and archived none, so the tag list answers as before; false
  // when it did, or where the save does not tell.
  bool tags_unchanged = false;
  bool operator==(const SavedItemOutcome&) const = default;
};
SavedItemOutcome collected_records_of(SavedItemKind kind, std::string id, std::string path);
// "paste", "ocr" or "path_ref": the kind name events use.
std::string_view saved_item_event_kind(SavedItemKind kind);

// ---- OCR rows ----

struct OcrVersionInput {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name, prompt_text, engine, model;
  Json unknown_json = Json::object();
  std::int64_t timestamp_ms = 0;
};

struct OcrRecordInput {
  std::optional<std::int64_t> image_asset_file_pk;
  std::optional<std::int64_t> sort_key;  // absent: the top of the list
  std::optional<std::int64_t> created_at_ms, updated_at_ms;
  std::string id;
  std::string result;
  std::vector<OcrVersionInput> versions;
  std::optional<std::string> ocr_status, prompt_name, prompt_text, engine, model, archived_month;
  Json extra = Json::object();
  std::int64_t timestamp_ms = 0;
};

// Inside an open write transaction: the row (row_version 1), then its versions with
// ordinals 0..n-1; answers the new record_pk.
StorageResult<std::int64_t> insert_ocr_record(storage::Connection& conn, const OcrRecordInput& input);
StorageResult<void> insert_ocr_version(storage::Connection& conn, std::int64_t record_pk, std::int64_t ordinal,
                                       const OcrVersionInput& version);
// A copy without the privacy mark member; non-objects unchanged.
Json unknown_json_without_privacy(const Json& value);

// ---- files ----

// Describes a file for register_asset_by_sha256: digest read with a change check, managed
// path when inside the data directory (else the external path), media type by extension.
StorageResult<storage::AssetRegistration> read_asset_file_checked(storage::StorageState& state,
                                                                  const std::string& path, std::string_view kind);
// After a failed save: deletes the new file; a failed deletion is added to the error.
storage::StorageError remove_file_if_exists(const std::string& path, storage::StorageError error);

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, row by row
};
// Why a clipboard image was refused; the text is what the user sees ("too_large" past a limit).
struct ClipboardImageError {
  enum class Kind : std::uint8_t { kTooLarge = 1, kUnsupported = 2, kUndecodable = 3 } kind = Kind::kUndecodable;
  std::string text;
};
// PNG, JPEG, TIFF or BMP under 16,384 pixels a side and 128 MiB of RGBA.
std::expected<RgbaImage, ClipboardImageError> decode_clipboard_image_limited(std::string_view bytes,
                                                                             std::size_t max_input_bytes);
// SHA-256 over "imagepixels\0", width, height (u32 LE) and the RGBA rows; equal pixels, equal hash.
std::expected<std::string, std::string> image_pixel_hash(std::string_view bytes);
// Records the pixel hash on the asset with that content digest (nothing without a hash).
StorageResult<void> clipboard_collection_pixel_hash_store(storage::Connection& conn, const std::string& content_sha256,
                                                          const std::optional<std::string>& pixel_hash);

// ---- duplicates ----

struct DuplicateAssetFile {
  std::int64_t asset_file_pk = 0;
  std::string path;
};
// Either a duplicate, or the digests of the new image for the caller's save.
struct ImageDedupResult {
  std::optional<DuplicateAssetFile> duplicate;
  std::string content_sha256;
  std::optional<std::string> pixel_hash;  // pixel mode only, when it could be computed
};

// Byte comparison first; pixel comparison only when it found nothing and the setting
// image_dedup_mode is "pixels". `ocr_records_only` false lets image paste items count.
StorageResult<ImageDedupResult> clipboard_image_dedup_check(storage::StorageState& state,
                                                            settings::SettingsStore& settings, std::string_view bytes,
                                                            bool ocr_records_only);
StorageResult<std::optional<DuplicateAssetFile>> clipboard_collection_find_duplicate(
    storage::StorageState& state, const std::string& content_sha256, const std::optional<std::string>& pixel_hash,
    bool ocr_records_only);
// The newest live record using that file (OCR first, then image paste items).
StorageResult<std::optional<SavedItemOutcome>> find_records_by_asset_file(storage::StorageState& state,
                                                                          std::int64_t asset_file_pk,
                                                                          const std::string& path,
                                                                          bool ocr_records_only);
StorageResult<std::optional<SavedItemOutcome>> find_duplicate_image_record(storage::StorageState& state,
                                                                           settings::SettingsStore& settings,
                                                                           std::string_view bytes);
// The file's path when it is still the recorded content; absent otherwise.
StorageResult<std::optional<std::string>> verify_asset_file_candidate(storage::StorageState& state,
                                                                      std::int64_t asset_file_pk,
                                                                      const std::string& expected_sha256);
StorageResult<std::string> asset_file_path(storage::StorageState& state, const storage::AssetFileRow& row);

// ---- reuse and promotion ----

// True when every record of the outcome still exists and still stands for its file.
StorageResult<bool> resolve_record_file(storage::StorageState& state, const SavedItemOutcome& outcome);
// Inside an open write transaction: collected records become kept ones; answers the ids changed.
StorageResult<std::vector<std::string>> clipboard_collection_promote_records(storage::Connection& conn,
                                                                             storage::RecordKind kind,
                                                                             const std::vector<std::string>& ids);
StorageResult<std::vector<std::string>> clipboard_collection_promote_tx(storage::StorageState& state,
                                                                        const SavedItemOutcome& outcome);
// Emits "clipboard-collection-promoted" {kind, ids} to all windows; nothing for an empty list.
void emit_clipboard_collection_promoted(app::AppContext& app, SavedItemKind kind, const std::vector<std::string>& ids);

// ---- saving a collected image ----

// The retention rules the settings ask for ("keep" switches all off); "读取统一留存设置失败："
// and the cause when the settings cannot be read.
StorageResult<storage::RetentionPolicy> load_unified_retention_settings(settings::SettingsStore& settings);

// Digest of the written bytes (must be the registered file's) and, in "pixels" mode, the pixel hash.
struct CollectedImageDedupKeys {
  std::string content_sha256;
  std::optional<std::string> pixel_hash;
};
// The keys of an image about to be registered: its digest must be `registration`'s.
StorageResult<CollectedImageDedupKeys> collected_image_dedup_keys(settings::SettingsStore& settings,
                                                                  const storage::AssetRegistration& registration,
                                                                  std::string_view bytes);

// An image file the caller wrote inside the data directory becomes an OCR record with an
// empty text (asset, pixel hash, record, source attribution and the OCR retention rules in
// one transaction). On failure the file is removed.
StorageResult<SavedItemOutcome> clipboard_collection_save_image(storage::StorageState& state,
                                                                settings::SettingsStore& settings,
                                                                const std::string& image_path,
                                                                std::string_view image_bytes,
                                                                const std::string& record_id, const Json& unknown_json,
                                                                const std::optional<SourceAppInfo>& source_app);

// ---- paste items (texts and images kept as files of the asset store) ----

struct PasteItemWrite {
  std::string id;
  storage::PasteItemKind kind = storage::PasteItemKind::kText;
  std::optional<std::string> text_content;
  std::int64_t asset_file_pk = 0;
  std::string filename;
  std::uint64_t byte_size = 0;
  std::uint64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
};

// D/assets/paste/<YYYY>/<MM> of the current local month; creates nothing.
std::string paste_asset_month_dir(const std::string& data_dir);
// "paste-file-" + the SHA-256 of the managed path text: one id per stored file.
std::string paste_file_item_id(std::string_view managed_path);
// Line feeds, plus one when the text does not end with one; 0 for the empty text.
std::uint64_t paste_text_line_count(std::string_view text);
// A new file "text_<local time with ms>[_n].txt" in the month folder holding exactly the
// text's bytes; an existing name is never opened, the next suffix is tried.
StorageResult<std::string> write_text_derived_file(const std::string& data_dir, std::string_view text);
// Inside the caller's write transaction: updates the row with the item's id (its extra JSON
// kept, taken out of the archive) or inserts it with `metadata` as extra JSON.
StorageResult<void> upsert_paste_item(storage::Connection& conn, const PasteItemWrite& item, const Json& metadata);

// The editor's token of a text item: SHA-256 over its file, text, edit revision and selected
// version with `text` and `history`; "paste_edit_missing" when no text item has that id.
StorageResult<std::string> paste_text_token(storage::Connection& conn, const std::string& record_id,
                                            const std::string& text, bool history);
// Inside the caller's record write transaction: the new text and its file (registered here)
// become the item's.
StorageResult<void> paste_text_item_replace(storage::Connection& conn, const storage::PasteItemRow& row,
                                            const std::string& text, const std::string& new_file,
                                            const storage::AssetRegistration& reg);

struct SavedPasteText {
  std::string path;
  std::string id;
  bool tags_unchanged = false;  // as SavedItemOutcome's
};
// File, asset registration and row of a new text item, all or nothing (the file is removed
// again when the row cannot be written). Retention rules of paste items run in the same
// transaction.
StorageResult<SavedPasteText> save_paste_text_item(storage::StorageState& state, settings::SettingsStore& settings,
                                                   std::string_view text,
                                                   const Json& metadata, const std::optional<SourceAppInfo>& source_app,
                                                   class PreparedTextFile* prepared = nullptr);
StorageResult<SavedItemOutcome> add_paste_text_record(storage::StorageState& state, settings::SettingsStore& settings,
                                                      std::string_view text);

// A new text's file written before its record is filed, so that the file system's work runs
// beside other saves instead of inside the locks that filing holds. Removed again unless a
// save took it.
class PreparedTextFile {
 public:
  PreparedTextFile() = default;
  PreparedTextFile(PreparedTextFile&& other) noexcept;
  PreparedTextFile& operator=(PreparedTextFile&& other) noexcept;
  ~PreparedTextFile();
  const std::string& path() const { return path_; }
  // The file, from now on the caller's, when it lies in `data_dir`. When the data directory
  // moved since, the copy of it the move took along (same name below `data_dir`, as long as
  // `text`), the original still removed with this object; empty when there is none.
  std::string take_for(const std::string& data_dir, std::string_view text);

 private:
  friend StorageResult<PreparedTextFile> prepare_paste_text_file(storage::StorageState&, std::string_view);
  std::string data_dir_;
  std::string path_;
};
// The file of `text` in the current data directory's month folder, as save_paste_text_item
// would write it.
StorageResult<PreparedTextFile> prepare_paste_text_file(storage::StorageState& state, std::string_view text);
// As add_paste_text_record with the file `prepare_paste_text_file` wrote for this same text;
// written anew when the data directory moved since.
StorageResult<SavedItemOutcome> add_paste_text_record(storage::StorageState& state, settings::SettingsStore& settings,
                                                      std::string_view text, PreparedTextFile& prepared);
struct TextToFile {
  std::string_view text;
  PreparedTextFile* prepared = nullptr;  // its file, when written ahead
};
// New text items filed in one write transaction, in this order, each as add_paste_text_record
// files it; all or none (the files of a failed write removed again).
StorageResult<std::vector<SavedItemOutcome>> add_paste_text_records(storage::StorageState& state,
                                                                    settings::SettingsStore& settings,
                                                                    std::span<const TextToFile> texts);
// The newest text item holding exactly this text whose file is still that content.
StorageResult<std::optional<SavedItemOutcome>> find_paste_text_by_content(storage::StorageState& state,
                                                                          std::string_view text);
// An image file already written inside the data directory becomes a paste image item (moved
// into the current month's paste folder first). `bytes`, when given, must be the file's
// content. On a failure after the move the file is removed.
StorageResult<SavedItemOutcome> save_image_paste_file(storage::StorageState& state, settings::SettingsStore& settings,
                                                      const std::string& path,
                                                      std::optional<std::string_view> bytes);

// ---- path references of files ----

struct NewPathReference {
  std::string id;
  std::string original_path;
  std::string filename;
  std::uint64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> source_modified_at_ms;
};

// Each path becomes a reference to its canonical file, one per distinct file, reusing the
// reference of the same file (same path, size and last-write time). One bad path fails the
// whole list and nothing is written. `collected`: made by the clipboard monitor; otherwise
// every reference of the answer gets the import stamp $.lastImportedAtMs.
StorageResult<SavedItemOutcome> clipboard_collection_save_files(storage::StorageState& state,
                                                                settings::SettingsStore& settings,
                                                                const std::vector<std::string>& paths, bool collected,
                                                                const std::optional<SourceAppInfo>& source_app);
// The newest reference of the canonical `path` with its size and last-write time.
StorageResult<std::optional<SavedItemOutcome>> find_existing_reference(storage::StorageState& state,
                                                                       const std::string& path);
// Inside the caller's write transaction; an existing id gets the new location and keeps its
// other extra JSON members.
StorageResult<void> insert_path_reference(storage::Connection& conn, const NewPathReference& reference,
                                          std::optional<std::int64_t> backup_asset_file_pk, const Json& extra);
StorageResult<void> touch_path_reference_imported(storage::Connection& conn, const std::vector<std::string>& ids);
// Gives each reference of the outcome a backup copy in the asset store (files above
// `byte_limit` bytes refused with "__OVER_SIZE__"); a reference whose copy is present keeps it
// and the outcome then names that copy.
StorageResult<SavedItemOutcome> backup_saved_path_references(storage::StorageState& state,
                                                             const SavedItemOutcome& outcome, std::uint64_t byte_limit);

// One new reference of a batch: its backup copy, when given, must lie in the data directory.
struct PathRefPasteItem {
  std::string id;  // unique within the batch
  std::string original_path;
  std::string filename;
  std::optional<std::string> backup_path;
  std::uint64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
};
// Stores the batch in one transaction (backups registered as assets, rows upserted by id,
// then the retention rules); answers the PathReferenceDto objects of the stored rows that
// the retention rules left live. Every check comes before the transaction.
StorageResult<std::vector<Json>> path_ref_paste_batch(storage::StorageState& state, settings::SettingsStore& settings,
                                                      const std::vector<PathRefPasteItem>& items);

// ---- identifiers and directories ----

// "clipboard-<kind>-<pid>-<unix ns>-<counter>"; the counter starts at 1 for the run.
std::string clipboard_unique_id(std::string_view kind);
// {"clipboard_collection":{"collected_at_ms":<now>}}
Json clipboard_collection_metadata();
// Proves that `dir` resolves inside the data directory, then creates it (and proves it again,
// since a link may appear meanwhile); answers `dir` unchanged. A refused directory is not
// created.
StorageResult<std::string> ensure_collection_asset_dir(const std::string& data_dir, const std::string& dir);

}  // namespace tessmark::records

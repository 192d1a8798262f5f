// Records: the rows of the three record kinds (OCR records, paste items, path references),
// read and written only here. The HistoryRecordDto / HistoryVersionDto transfer forms, the
// store reads that build a record, the writers of each kind (OCR rows, paste items, path
// references, collected images and files, promotion of collected records), image duplicate
// detection, the substring search rule, and the one change signal raised after each commit.
// The commands that create and change records live in history_commands/.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "source_apps/source_apps.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::app {
class AppContext;
}

namespace tessmark::storage {
class Connection;
}

namespace tessmark::records {

using storage::StorageResult;
using source_apps::SourceAppInfo;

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

// ---- the change signal ----

// Stored and sent by number: keep the values.
enum class RecordChange : int { kCreated = 0, kUpdated = 1, kDeleted = 2 };

// What one write did to records of one kind.
struct RecordChanges {
  storage::RecordKind kind = storage::RecordKind::kOcr;
  std::vector<std::string> ids;
  RecordChange change = RecordChange::kUpdated;
  bool operator==(const RecordChanges&) const = default;
};
// Runs on the writer's thread after the commit, outside the transaction and without the
// write connection; it may use the store. Keep it short: the writer waits for it.
using RecordChangeSubscriber = std::function<void(const RecordChanges&)>;
// For the life of the store (LAN sync's pending changes, and whoever else must hear of writes).
void subscribe_record_changes(const std::shared_ptr<storage::StorageState>& state, RecordChangeSubscriber subscriber);
// Inside record_write_transaction: the subscribers hear of the change after its commit,
// never when it rolls back. Every record writer calls it; nothing for an empty list.
void note_record_change(storage::Connection& conn, storage::RecordKind kind, std::vector<std::string> ids,
                        RecordChange change);

namespace detail {
// Collects the notes of the transaction open on `conn` while it lives.
class ChangeNotes {
 public:
  ChangeNotes(const storage::Connection& conn, std::vector<RecordChanges>& notes);
  ~ChangeNotes();
  ChangeNotes(const ChangeNotes&) = delete;
  ChangeNotes& operator=(const ChangeNotes&) = delete;

 private:
  const storage::Connection* conn_;
};
void deliver_record_changes(const storage::StorageState& state, const std::vector<RecordChanges>& notes);
// storage_write_transaction around `body`, collecting its notes; `body` answers whether to
// commit. Kept out of line so this header needs no statement helpers.
StorageResult<void> run_record_write(storage::StorageState& state, std::vector<RecordChanges>& notes,
                                     const std::function<bool(storage::Connection&)>& body);
}  // namespace detail

// The read road for subsystems that read records without statements of their own: the
// store's read lock, one pool connection and one deferred transaction around `body`,
// committed when it succeeds and rolled back when it fails.
StorageResult<void> record_read_transaction(storage::StorageState& state,
                                            const std::function<StorageResult<void>(storage::Connection&)>& body);

// record_read_transaction for a body that answers a value: the body's value, or the first
// failure of the body or the transaction.
template <class F>
auto record_read(storage::StorageState& state, F&& body) -> std::invoke_result_t<F, storage::Connection&> {
  using R = std::invoke_result_t<F, storage::Connection&>;
  std::optional<R> result;
  auto run = record_read_transaction(state, [&](storage::Connection& conn) -> StorageResult<void> {
    result.emplace(std::forward<F>(body)(conn));
    if (!*result) return std::unexpected(result->error());
    return {};
  });
  if (result && !*result) return std::move(*result);
  if (!run) return R(std::unexpect, run.error());
  return std::move(*result);
}

// The write road for records: storage_write_transaction, then, once it has committed and the
// write connection is given back, the change signal for what the body's writers noted.
template <class F>
auto record_write_transaction(storage::StorageState& state, F&& body) -> std::invoke_result_t<F, storage::Connection&> {
  using R = std::invoke_result_t<F, storage::Connection&>;
  std::vector<RecordChanges> notes;
  std::optional<R> result;
  auto run = detail::run_record_write(state, notes, [&](storage::Connection& conn) {
    result.emplace(std::forward<F>(body)(conn));
    return result->has_value();
  });
  if (result && !*result) return std::move(*result);  // the body failed: rolled back
  if (!run) return R(std::unexpect, run.error());
  detail::deliver_record_changes(state, notes);
  return std::move(*result);
}

// ---- search ----

// The trigram indexes match nothing shorter than this many characters (code points).
inline constexpr std::size_t kTrigramMinChars = 3;
// True when the search text is too short for the trigram indexes: it is matched by substring.
bool search_by_substring(std::string_view term);
// "(instr(lower(<field>), lower(?)) > 0 OR ...)": any field holds the term, case folded by
// lower(), each behind the cheap test of substring_prefilter_sql; per field, in the fields'
// order, its pattern and the term are bound.
std::string substring_match_sql(std::initializer_list<std::string_view> fields, const std::string& term,
                                storage::SqlValues& values);
// A cheap test every text that substring_match_sql accepts passes too, over the parts the
// searched text joins with single spaces (a term without spaces cannot span two of them).
std::string substring_prefilter_sql(std::initializer_list<std::string_view> parts, const std::string& term,
                                    storage::SqlValues& values);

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

// ---- saved items ----

// Stored and sent by number: keep the values.
enum class SavedItemKind : int { kText = 0, kOcrImage = 1, kPasteImage = 2, kFiles = 3 };

// The records a save wrote and the file behind each (entry i of both lists).
struct SavedItemOutcome {
  std::vector<std::string> record_ids;
  std::vector<std::string> paths;
  SavedItemKind kind = SavedItemKind::kOcrImage;
  std::uint64_t created_count = 0;  // records the save inserted (file saves count them)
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
};
// File, asset registration and row of a new text item, all or nothing (the file is removed
// again when the row cannot be written). Retention rules of paste items run in the same
// transaction.
StorageResult<SavedPasteText> save_paste_text_item(storage::StorageState& state, settings::SettingsStore& settings,
                                                   std::string_view text,
                                                   const Json& metadata, const std::optional<SourceAppInfo>& source_app);
StorageResult<SavedItemOutcome> add_paste_text_record(storage::StorageState& state, settings::SettingsStore& settings,
                                                      std::string_view text);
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

// ---- content group members ----

// SQL conditions on a member row `m` (kind, record_id): its record is live; its record is a favourite.
std::string group_member_live_sql();
std::string group_member_favorite_sql();
// On a member row without alias: an OCR member whose record is not live.
std::string group_member_not_live_ocr_sql();
// Recycle-bin OCR records of the legacy group with that id in no stored group, by position.
StorageResult<std::vector<std::string>> legacy_group_deleted_ocr_ids(storage::Connection& conn,
                                                                     const std::string& legacy_id);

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

// ---- reads and purges for the storage cleanup and the history export ----

namespace tessmark::records {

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

}  // namespace tessmark::records

// ---- records of the clipboard-collection cleanup ----

namespace tessmark::records {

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

}  // namespace tessmark::records

// ---- record list statements ----

namespace tessmark::records {

// One statement with its bound values in placeholder order.
struct SqlStatement {
  std::string sql;
  storage::SqlValues values;
};

// One FTS5 phrase: the text in double quotes, inner double quotes doubled.
std::string fts_phrase(std::string_view text);

// The content browser's filter, fields in their declared order (the array form follows it).
struct ContentQuery {
  std::optional<std::string> month;
  std::optional<std::int64_t> start_timestamp;
  std::optional<std::int64_t> end_timestamp;
  std::optional<storage::RecordKind> kind;
  std::string scope = "history";
  std::string search;
  std::vector<std::string> tag_ids;
  bool groups_only = false;
  bool ungrouped_only = false;
  bool only_favorites = false;
  std::optional<std::string> cursor;
  std::uint64_t limit = 50;
};
// The union of one SELECT of content units per kind with its bound values; the query is
// already validated.
StorageResult<SqlStatement> content_unit_statement(const ContentQuery& query);
// Rows (id, created_at_ms): the creation time of every content group and legacy group, the
// earliest where both give one, read from the list keys rather than every record's JSON.
std::string group_times_statement();

// One display unit of the content list: a record, or the matching records of its group.
struct ContentUnitMember {
  storage::RecordKind kind;
  std::string id;
  std::int64_t pin_rank = 0;
};
struct ContentUnit {
  std::string key;
  std::optional<std::string> group_id;
  std::int64_t entered_at = 0, pin_rank = 0, restoration = 0;
  std::vector<ContentUnitMember> members;  // newest first
};
// Where a page ends in list order (a cursor's values).
struct ContentPosition {
  std::int64_t pin = 0, time = 0, restoration = 0;
  std::string key;
};
struct ContentUnitPage {
  std::vector<ContentUnit> units;  // at most limit + 1, in list order
  std::int64_t total = 0, records = 0, pins = 0;
};
// True when a search or tag filter's page is read from its matches' key rows.
bool content_search_from_keys(const ContentQuery& query);
// Rows (id, group_id, list time, restore order, pk) of one kind's records that match a search or
// tag filter, from their key rows.
SqlStatement content_search_rows_statement(const ContentQuery& query, storage::RecordKind kind);
StorageResult<ContentUnitPage> content_search_page(storage::Connection& conn, const ContentQuery& query,
                                                   const std::optional<ContentPosition>& after);
// True when the query filters by scope and kind only: its page is read from the list keys.
bool content_units_from_keys(const ContentQuery& query);
StorageResult<ContentUnitPage> content_unit_page(storage::Connection& conn, const ContentQuery& query,
                                                 const std::optional<ContentPosition>& after);
// The counts every content page carries: kinds with records, archived and favorite records.
struct ContentScopeCounts {
  std::vector<storage::RecordKind> kinds;
  std::int64_t archived = 0, favorites = 0;
};
StorageResult<ContentScopeCounts> content_scope_counts(storage::Connection& conn, const ContentQuery& query);

// The OCR history's pinned-first order without filters, read from the list keys.
struct HistoryPosition {
  std::int64_t pin = 0, stamp = 0, restoration = 0, pk = 0;
};
struct HistoryRow {
  std::string id;
  HistoryPosition at;
  std::int64_t display_index = 0;
};
struct HistorySlice {
  std::vector<HistoryRow> rows;  // at most limit + 1, after the position
  std::uint64_t total = 0;
};
StorageResult<HistorySlice> ocr_history_slice(storage::Connection& conn, bool include_archived,
                                              const std::optional<HistoryPosition>& after, std::uint32_t limit);
StorageResult<std::map<std::string, std::int64_t>> ocr_history_display_indices(storage::Connection& conn,
                                                                              bool include_archived,
                                                                              const std::vector<std::string>& ids);

struct ActiveCursor {
  std::uint8_t version = 1;
  std::string kind;  // list name
  std::string query_sha256;
  std::int64_t sort_value = 0;
  std::int64_t primary_key = 0;
};
struct ActiveQuery {
  std::optional<std::int64_t> start_time, end_time;
  std::vector<std::string> tag_ids;  // normalised
  std::string fingerprint;
  std::optional<std::string> search;  // trimmed, absent when empty
  std::optional<ActiveCursor> cursor;
  std::string list_name;
  std::uint32_t limit = 100;
  bool only_favorites = false;
  bool groups_only = false;
};
// The active lists' statements of each kind: a page of (id, time, pk), a count, or the count
// form that the pinned-first ordering selects from.
enum class ListForm { kPage, kCount, kPinned };
StorageResult<SqlStatement> record_page_sql_ocr(const ActiveQuery& query, ListForm form);
StorageResult<SqlStatement> record_page_sql_paste(const ActiveQuery& query, ListForm form);
StorageResult<SqlStatement> record_page_sql_path_ref(const ActiveQuery& query, ListForm form);
// Restoration-aware sort time of a record; `alias` ends with ".".
std::string record_restored_time_sql(storage::RecordKind kind, std::string_view alias);

struct ArchiveCursor {
  std::uint8_t version = 2;
  std::string kind;
  std::string query_sha256;
  std::int64_t timestamp_ms = 0;
  std::int64_t primary_key = 0;
};
struct ArchivePageQuery {
  std::string kind;
  std::optional<std::string> month;
  std::optional<std::string> search;  // trimmed, absent when empty
  std::optional<std::int64_t> start_timestamp, end_timestamp;
  std::vector<std::string> tag_ids;   // normalised
  std::string query_sha256;
  std::optional<ArchiveCursor> cursor;
  std::uint32_t limit = 50;
};
// Count (count_mode) or rows statement of one kind's archive page.
StorageResult<SqlStatement> archive_page_sql(const ArchivePageQuery& query, bool count_mode);

// The record's own text, or its note, around the first hit; none without a hit.
StorageResult<std::optional<std::string>> search_content_excerpt(storage::Connection& conn, storage::RecordKind kind,
                                                                 const std::string& id, std::string_view search);
StorageResult<std::optional<std::string>> search_note_excerpt(storage::Connection& conn, storage::RecordKind kind,
                                                              const std::string& id, std::string_view search);

// Live, unarchived OCR records matching the trimmed search (all of them without one).
StorageResult<std::int64_t> live_ocr_count(storage::StorageState& store, const std::optional<std::string>& search);

struct OcrKeysetPageRequest {
  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;  // (sort_key, record_pk)
  std::optional<std::string> search;
  std::uint32_t limit = 100;
  bool include_versions = false;
  // The search matches few records (the caller counted them): read them through the
  // full-text index instead of walking the whole list for them.
  bool few_matches = false;
};
struct OcrKeysetPage {
  std::vector<storage::OcrRecordRow> rows;
  std::optional<std::pair<std::int64_t, std::int64_t>> next;
};
// Live, unarchived OCR records newest first by keyset on the active-time index.
StorageResult<OcrKeysetPage> ocr_record_keyset_page(storage::StorageState& store, const OcrKeysetPageRequest& request);

// History forms of the live records among `ids`, in id order (unknown, deleted and repeated
// ids add nothing). Without versions the items carry versionCount and latestVersionId.
StorageResult<std::vector<Json>> history_records_by_ids(storage::StorageState& store, const std::vector<std::string>& ids,
                                                        bool include_versions);
}  // namespace tessmark::records

// ---- counts behind the archive views and the statistics ----

namespace tessmark::records {

struct ArchivedMonthRow {
  std::string month;
  std::int64_t count = 0;
};
// Archived live records of the kind per month, the newest month first.
StorageResult<std::vector<ArchivedMonthRow>> archived_month_rows(storage::Connection& conn, storage::RecordKind kind);

struct ArchiveScopeRow {
  std::int64_t archive_count = 0;  // archived live records
  bool active_favorites = false, archived_favorites = false;
};
StorageResult<ArchiveScopeRow> archive_scope_row(storage::Connection& conn, storage::RecordKind kind);

struct RecordStatsRow {
  std::string key;
  std::int64_t ocr = 0, paste = 0, path_ref = 0;
};
// Records per period (strftime `format` of the local time, or the ISO week), oldest period
// first; OCR records count once they hold a text or were read as having none.
StorageResult<std::vector<RecordStatsRow>> record_stats_rows(storage::Connection& conn, const std::string& format,
                                                             bool iso_week, std::int64_t timezone_offset_minutes,
                                                             std::optional<std::int64_t> window_start);

}  // namespace tessmark::records

// ---- counts behind the system tags ----

namespace tessmark::records {

// Live OCR records and paste items with a cleanup suggestion still open.
StorageResult<std::int64_t> cleanup_suggested_record_count(storage::Connection& conn);
// Live records of every kind with a non-empty note.
StorageResult<std::int64_t> noted_record_count(storage::Connection& conn);
// Text paste items with at least one earlier version.
StorageResult<std::int64_t> versioned_paste_text_count(storage::Connection& conn);
// Archived live records of every kind.
StorageResult<std::int64_t> archived_record_count(storage::Connection& conn);

struct TagTallyRow {
  std::string tag_id;
  std::int64_t count = 0;
};
// Live records of the kind per stored tag, tags with none left out.
StorageResult<std::vector<TagTallyRow>> tagged_record_counts(storage::Connection& conn, storage::RecordKind kind);
// Live records of the kind that a system tag's filter lets through.
StorageResult<std::int64_t> system_tag_record_count(storage::Connection& conn, storage::RecordKind kind,
                                                    std::string_view tag_id);

}  // namespace tessmark::records

// ---- stored file facts of one record ----

namespace tessmark::records {

struct PasteItemFileRow {
  std::string kind;  // the paste item kind
  std::optional<std::string> managed_path, external_path;
};
// The paste item with that id and its file (none: no such item).
StorageResult<std::optional<PasteItemFileRow>> paste_item_file_row(storage::Connection& conn, const std::string& id);

struct PathReferenceFileRow {
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;
  Json extra;  // the row's unknown_json
};
StorageResult<std::optional<PathReferenceFileRow>> path_reference_file_row(storage::Connection& conn,
                                                                           const std::string& id);
// Whether an OCR record (soft-deleted ones too) shows the file at that managed path.
StorageResult<bool> ocr_record_shows_managed_file(storage::Connection& conn, const std::string& managed_path);
// Whether an OCR record (soft-deleted ones too) has that id.
StorageResult<bool> ocr_record_id_taken(storage::Connection& conn, const std::string& id);

}  // namespace tessmark::records

// ---- the start-up purge and file use ----

namespace tessmark::records {

// Inside record_write_transaction: removes at most `limit` OCR records soft-deleted at or
// before `cutoff_ms`, the earliest deletions first, with the annotation documents of their
// images; answers the ids removed.
StorageResult<std::vector<std::string>> purge_soft_deleted_ocr_records(storage::Connection& conn,
                                                                       std::int64_t cutoff_ms, std::int64_t limit);
// SQL condition: a record of any kind (soft-deleted OCR records too) uses the asset file
// whose key is the SQL expression `asset_file_pk`.
std::string record_file_use_sql(std::string_view asset_file_pk);

}  // namespace tessmark::records

// ---- favourite OCR records ----

namespace tessmark::records {

// The favourite time of an OCR record row `r`, as SQL.
inline constexpr std::string_view kFavoriteTimeSql = "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)";

struct FavoriteQuery {
  std::optional<std::int64_t> start_time, end_time;  // favourite time range, inclusive
  std::vector<std::string> tag_ids;
  std::optional<std::string> search;  // trimmed
  std::string search_phrase;          // `search` as one full-text phrase
  std::optional<std::pair<std::int64_t, std::int64_t>> after;  // keyset: (favourite time, record_pk)
  std::uint32_t limit = 100;
};
// The live favourites outside the pinned list that match (alias r): the count form, or the
// rows (id, favourite time, record_pk) of one page plus one, newest favourite first.
void favorite_history_statement(const FavoriteQuery& q, bool count_form, std::string& sql,
                                storage::SqlValues& values);

struct FavoritePageRows {
  std::vector<storage::OcrRecordRow> rows;  // at most the limit
  std::uint64_t total = 0;
  std::optional<std::int64_t> last_sort_value;  // the last row's favourite time when more follow
};
// Tags not applied: the count, one page of whole rows and their versions in one snapshot.
StorageResult<FavoritePageRows> favorite_history_rows(storage::StorageState& store, const FavoriteQuery& q,
                                                      bool include_versions);
// The pinned live favourites with their versions, highest position first.
StorageResult<std::vector<storage::OcrRecordRow>> pinned_favorite_rows(storage::StorageState& store);
// The pinned favourites take the positions they hold now in the order of `record_ids`, which
// must name exactly the pinned live favourites (distinct ids, checked by the caller).
StorageResult<void> reorder_favorite_pins(storage::StorageState& store, const std::vector<std::string>& record_ids);

}  // namespace tessmark::records

// ---- favourite marks and the retention pass ----

namespace tessmark::records {

// Inside record_write_transaction: sets the mark (kept when already set) or clears it with the
// record's favourite pin; answers the record's key. OCR records in the recycle bin are missing.
StorageResult<std::int64_t> set_record_favorite(storage::Connection& conn, storage::RecordKind kind,
                                                const std::string& id, bool favorite);
// Inside record_write_transaction: archives the records the enabled rules select (not
// `exempt`) into the month of their creation; OCR rows also get row_version + 1.
StorageResult<storage::ArchivedRecords> archive_by_retention(storage::Connection& conn,
                                                             const storage::RetentionPolicy& policy,
                                                             const std::vector<std::string>& exempt);

}  // namespace tessmark::records

// ---- group writes (inside record_write_transaction; each member record touched is noted) ----

namespace tessmark::records {

struct ContentGroupRow {
  std::string id, name;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::string> legacy_kind, legacy_id;
};
// The group row (name updated when it exists) and its member rows: rows of OCR members that
// are not live keep their positions, `members` take the free ones in order and lose any
// legacy group mark; a legacy OCR group also takes its recycle-bin records.
StorageResult<void> write_content_group(storage::Connection& conn, const ContentGroupRow& group,
                                        const std::vector<std::pair<storage::RecordKind, std::string>>& members);
// The group row and, with it, every member row.
StorageResult<void> delete_content_group(storage::Connection& conn, const std::string& group_id);

// Legacy groups live in each member's extra JSON under the kind's legacy group key.
// The group object into each live record of `record_ids`, positions in list order.
StorageResult<void> write_legacy_group(storage::Connection& conn, storage::RecordKind kind, const std::string& group_id,
                                       const std::string& name, std::optional<std::int64_t> created_at_ms,
                                       const std::vector<std::string>& record_ids);
StorageResult<void> clear_legacy_group_member(storage::Connection& conn, storage::RecordKind kind,
                                              const std::string& record_id);
// Every record naming the group, those in the recycle bin too.
StorageResult<void> clear_legacy_group(storage::Connection& conn, storage::RecordKind kind, const std::string& group_id);

}  // namespace tessmark::records

// ---- AI operation history: review, confirm and undo of what AI operations changed ----

namespace tessmark::records {

// The selection of the history list and of the history cleanup.
struct AiHistoryFilter {
  std::optional<std::int64_t> from_ms, to_ms;
  std::vector<std::string> statuses;
  std::uint32_t offset = 0;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> change_ids;
  std::optional<std::vector<std::string>> operation_ids;
};

// The content version a cleanup suggestion of the record is made for ("sha256:" + 64 hex).
StorageResult<std::string> record_cleanup_content_version(storage::Connection& conn, storage::RecordKind kind,
                                                          const std::string& record_id);
// {items, total, pendingCount}: one page of operations, newest first, private records concealed.
StorageResult<Json> ai_history_list(storage::StorageState& store, const AiHistoryFilter& filter);
// One operation with its changes (AI_HISTORY_NOT_FOUND when there is none).
StorageResult<Json> ai_operation_detail(storage::StorageState& store, const std::string& operation_id,
                                        bool reveal_private);
// Confirms or undoes the selected changes (undo: whole bundles, newest first) in one write
// transaction under the "undo" write context; {changed}.
StorageResult<Json> ai_history_resolve(storage::StorageState& store, const std::string& action,
                                       const std::vector<std::string>& change_ids,
                                       const std::vector<std::string>& operation_ids, std::int64_t now_ms);

// A planned manual edit: the records of one kind and the fields it writes.
struct AiEditTarget {
  storage::RecordKind kind = storage::RecordKind::kOcr;
  std::vector<std::string> record_ids;
  std::vector<std::string> fields;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<bool> favorite;
  std::optional<bool> archive_active;
};
// {count, changes}: the pending AI changes the edit would run into.
StorageResult<Json> ai_edit_conflicts(storage::StorageState& store, const std::vector<AiEditTarget>& targets);

// The record an AI change touched, one page of its text with the content's version.
StorageResult<Json> ai_history_record(storage::StorageState& store, const std::string& change_id,
                                      std::uint64_t offset, const std::optional<std::string>& expected_version,
                                      bool reveal_private);

// Preview ({count, token}) or removal ({removed}, only while the selection still gives the
// preview's token) of settled operations.
StorageResult<Json> ai_history_cleanup(storage::StorageState& store, const AiHistoryFilter& filter,
                                       const std::optional<std::string>& preview_token, bool remove);

// {records, total}: the pending cleanup suggestions, 20 a page, newest first.
StorageResult<Json> ai_cleanup_suggestions_list(storage::StorageState& store, std::uint64_t offset);
// The user keeps the record: its suggestion is turned down at the version shown. {kept: true}.
StorageResult<Json> ai_cleanup_keep(storage::StorageState& store, storage::RecordKind kind, const std::string& record_id,
                                    const std::string& expected_version, std::optional<std::int64_t> suggested_at_ms,
                                    const std::vector<std::string>& approved_change_ids);
// The suggested record's view while that suggestion and content version still hold.
StorageResult<Json> ai_cleanup_record(storage::StorageState& store, storage::RecordKind kind,
                                      const std::string& record_id, std::int64_t suggested_at_ms,
                                      const std::string& expected_version, std::uint64_t offset);
// The bytes of its image, checked again against the suggestion after reading.
StorageResult<std::string> ai_cleanup_image(storage::StorageState& store, storage::RecordKind kind,
                                            const std::string& record_id, std::int64_t suggested_at_ms,
                                            const std::string& expected_version);

}  // namespace tessmark::records

// ---- privacy reads: batch checks, the private-record overview, timeline and list ----

namespace tessmark::records {

// Which side of the archive a batch check takes; stored by number.
enum class PrivacyBatchScope : int { kHistory = 0, kArchive = 1, kAll = 2 };

struct PrivacyBatchRange {
  PrivacyBatchScope scope = PrivacyBatchScope::kAll;
  std::optional<std::int64_t> start_ms, end_ms;  // half-open on the kind's time column
  bool include_private = false;
};

// Per (kind, side), in the order (ocr, history), (ocr, archive), (paste, history), (paste, archive):
// live records the range takes, and live records there are. `has_private`: some live OCR
// record or paste item carries system:private. One read transaction.
struct PrivacyBatchTally {
  std::array<std::uint64_t, 4> matching{}, available{};
  bool has_private = false;
};
StorageResult<PrivacyBatchTally> privacy_batch_tally(storage::StorageState& state, const PrivacyBatchRange& range);
// The largest key of the kind's table (deleted rows count); 0 when empty. OCR and paste only.
StorageResult<std::int64_t> privacy_batch_key_bound(storage::StorageState& state, storage::RecordKind kind);

struct PrivacyBatchCandidate {
  std::int64_t pk = 0;
  std::string id;
};
// At most 64 live records with cursor < key <= bound that the range takes, by key.
StorageResult<std::vector<PrivacyBatchCandidate>> privacy_batch_candidates(storage::StorageState& state,
                                                                           storage::RecordKind kind,
                                                                           const PrivacyBatchRange& range,
                                                                           std::int64_t cursor, std::int64_t bound);

// What a batch check reads of one record. A text over 131,072 bytes is left unread (empty,
// `too_large`); a mark that is absent or unreadable is the default mark.
struct PrivacyBatchInput {
  storage::RecordKind kind = storage::RecordKind::kOcr;
  std::int64_t pk = 0;
  std::string id;
  std::string text;
  bool too_large = false;
  bool ocr_incomplete = false;
  std::int64_t time_ms = 0;
  bool archived = false;
  std::optional<std::int64_t> image_key;
  bool private_tag = false;
  storage::PrivacyMark mark;
  std::string source;  // the mark's, else "clipboard" or "screenshot"
};
// The live record with that key and id, or none; on a connection the caller holds.
StorageResult<std::optional<PrivacyBatchInput>> privacy_batch_record_load(storage::Connection& conn,
                                                                          storage::RecordKind kind, std::int64_t pk,
                                                                          const std::string& id);
StorageResult<std::optional<PrivacyBatchInput>> privacy_batch_record_read(storage::StorageState& state,
                                                                          storage::RecordKind kind, std::int64_t pk,
                                                                          const std::string& id);

struct PrivacyOverviewCounts {
  std::uint64_t today = 0, total = 0, automatic = 0, pending = 0, model_error = 0;
};
// Over every private record (live OCR, paste, path reference); `today` by the mark time in
// [today_start_ms, tomorrow_start_ms).
StorageResult<PrivacyOverviewCounts> privacy_overview_counts(storage::StorageState& state, std::int64_t today_start_ms,
                                                             std::int64_t tomorrow_start_ms);

// Private records not waiting for review, grouped by kind and exact mark time; a mark time
// outside [lo, hi) or not an integer reads as none.
struct PrivacyTimelineRow {
  std::string kind;
  std::optional<std::int64_t> marked_at_ms;
  std::int64_t count = 0;
};
StorageResult<std::vector<PrivacyTimelineRow>> privacy_timeline_rows(storage::StorageState& state, std::int64_t lo,
                                                                     std::int64_t hi);

struct PrivacyListQuery {
  std::int64_t lo = 0, hi = 0;  // the usable mark times, as for the timeline
  bool undated_only = false;
  std::optional<std::int64_t> start_ms, end_ms;
  std::int64_t limit = 1;
  std::int64_t offset = 0;
};
struct PrivacyListRow {
  std::string kind, id;
  std::optional<std::string> mark_json;  // the mark object's text
  std::optional<std::int64_t> marked_at_ms;
};
struct PrivacyListPage {
  std::int64_t total = 0;
  std::vector<PrivacyListRow> rows;  // newest mark first, undated last, then kind and id
};
StorageResult<PrivacyListPage> privacy_list_rows(storage::StorageState& state, const PrivacyListQuery& query);

// Background settling of private records.
struct PrivacyRecordRef {
  std::string kind, id;
  std::string token;  // the mark's token, empty when it has none
};
// A private OCR record or paste item whose automatic "unreadable" mark no longer fits: its
// text is blank now. The first one, or none.
StorageResult<std::optional<PrivacyRecordRef>> privacy_unreadable_emptied_record(storage::Connection& conn);
// The private record waiting longest for the model (marks without a time first): a
// pending concealment, a "model_pending" mark, or a failed or review mark made under
// another configuration than `config_key`.
StorageResult<std::optional<PrivacyRecordRef>> privacy_oldest_waiting_record(storage::Connection& conn,
                                                                             const std::string& config_key);

}  // namespace tessmark::records

// ---- AI tool calls: the access scope of records, operation rows, receipts, activities ----

namespace tessmark::records {

// What the AI record filter hides, in the store's terms.
struct AiRecordScope {
  bool exclude_private = true;
  bool exclude_favorites = false, exclude_grouped = false, exclude_archived = false;
  std::vector<std::string> excluded_tag_ids;
  std::vector<std::string> excluded_reference_folders;  // prefixes of original_path
  std::optional<std::int64_t> from_ms, to_ms;           // over the kind's time column
};

// A predicate over alias `r` of the kind's table, true for records an agent may see;
// appends its values to `values` (plain "?" placeholders, in order). Every reader of
// records for a tool puts it after AND.
std::string automation_record_filter_sql(storage::RecordKind kind, const AiRecordScope& scope,
                                         storage::SqlValues& values);
StorageResult<bool> record_visible_to_ai(storage::Connection& conn, storage::RecordKind kind,
                                         const AiRecordScope& scope, const std::string& record_id);

// Whether a file may be handed to an agent as far as the records that know it go: a file no
// record knows is free; a known one needs every linked record visible and one of a granted kind.
enum class AiFileVisibility { kUnknown = 0, kAllowed = 1, kRefused = 2 };
StorageResult<AiFileVisibility> ai_file_visibility(storage::StorageState& store, const AiRecordScope& scope,
                                                   const std::string& canonical_path,
                                                   const std::optional<std::string>& managed_path, bool images_granted,
                                                   bool paste_granted, bool references_granted);

// A workspace write call, before its body runs.
struct AiOperationStart {
  std::string request_id, task_id, task_name, tool, fingerprint;
  std::int64_t now_ms = 0;
};
// The answer to replay when the request already completed; otherwise inserts the running
// operation row and its receipt and answers none. Refusals are invalid-data errors
// (AI_REQUEST_REUSED, AI_REQUEST_INCOMPLETE, AI_REQUEST_FINALIZED, AI_HISTORY_INVALID).
StorageResult<std::optional<Json>> ai_operation_begin(storage::StorageState& store, const AiOperationStart& start);
// Closes the operation row: "completed" with the answer or "failed" with the error text.
StorageResult<void> ai_operation_finish(storage::StorageState& store, const std::string& operation_id,
                                        const std::expected<Json, std::string>& outcome, std::int64_t now_ms);

// One audited tool call's activity row.
struct AiActivityStart {
  std::string tool, category, source;
  Json document;  // {"outcome":"running","source",...}
  std::optional<std::pair<std::string, std::string>> request;  // requestId, fingerprint
  std::int64_t now_ms = 0;
};
struct AiActivity {
  std::string id;  // "activity:" + 32 hex digits
  bool request_known = false;
};
StorageResult<AiActivity> ai_activity_begin(storage::StorageState& store, const AiActivityStart& start);
// Closes the row, or hands the call over to the write operation row of the same request.
StorageResult<void> ai_activity_finish(storage::StorageState& store, const AiActivity& activity,
                                       const AiActivityStart& start, bool failed, const Json& document,
                                       std::int64_t now_ms);

}  // namespace tessmark::records

// ---- reads of the markdown mirror ----

namespace tessmark::records {

// Up to 100 ids of `kind` above `after`, by id, that `condition` (over the alias r) selects.
StorageResult<std::vector<std::string>> mirror_selected_ids(storage::Connection& conn, storage::RecordKind kind,
                                                            const std::string& condition,
                                                            const storage::SqlValues& values, const std::string& after);
// What a mirrored page shows of one record beyond its export row.
struct MirrorRecordFacts {
  Json extra = Json::object();                 // unknown_json
  std::optional<std::string> group_id;          // membership, else "legacy:<kind>:<id>"
  std::optional<std::string> group_name;        // membership's group, else the legacy name
  std::optional<std::string> source_app;        // the source application's name
  std::vector<std::string> tag_names;           // of `tag_ids` not starting with "system:"
};
StorageResult<MirrorRecordFacts> mirror_record_facts(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& id, const std::vector<std::string>& tag_ids);

}  // namespace tessmark::records

// ---- rows the workspace tools read and write ----

namespace tessmark::records {

// The record_pk of a live (not deleted) OCR record.
StorageResult<std::optional<std::int64_t>> live_ocr_record_pk(storage::Connection& conn, const std::string& id);
// Makes `text` the OCR record's current text, bumping its row version.
StorageResult<void> ocr_current_text_set(storage::Connection& conn, std::int64_t record_pk, const std::string& text,
                                         std::int64_t now_ms);
// The saved text of a text paste item; none for a missing item or one of another kind.
StorageResult<std::optional<std::string>> paste_text_content(storage::Connection& conn, const std::string& id);
// The item_pk of a paste item; a missing item is an error.
StorageResult<std::int64_t> paste_item_pk(storage::Connection& conn, const std::string& id);

// A record's saved text as a tool reads it: the record's kind text ("text" for OCR), the
// text's length in bytes and the text itself when it fits the limit.
struct ToolSavedTextRow {
  std::string kind;
  std::optional<std::int64_t> length;
  std::optional<std::string> text;
};
// `values` hold ?1 the record id, ?2 the byte limit, then those of `condition` (over alias r).
StorageResult<std::optional<ToolSavedTextRow>> tool_saved_text_row(storage::Connection& conn, storage::RecordKind kind,
                                                                   const std::string& condition,
                                                                   const storage::SqlValues& values);

// The files behind a record's image: its own asset, an annotation's rendering, and the one
// to show (the rendering when the image is annotated).
struct ToolImageRow {
  std::string kind;  // "image" for OCR records
  std::optional<std::int64_t> own, rendered, shown;
  std::int64_t annotated = 0;
};
// `values` hold ?1 the record id, then those of `condition` (over alias r).
StorageResult<std::optional<ToolImageRow>> tool_image_row(storage::Connection& conn, storage::RecordKind kind,
                                                          const std::string& condition,
                                                          const storage::SqlValues& values);

// One page of a listing: the records of the kind that `condition` (over alias r, its values
// in `values`) selects, newest first, and how many it selects in all. A non-empty `search`
// keeps the records whose listed text (OCR result, paste text or file name, reference file
// name) holds it, case folded.
struct ToolListedRecord {
  std::string id;
  std::string summary;  // the listed text's first 240 characters
  std::int64_t created_at = 0;
  std::optional<std::string> archive_month;
};
struct ToolRecordPage {
  std::vector<ToolListedRecord> records;
  std::int64_t total = 0;
};
StorageResult<ToolRecordPage> tool_record_page(storage::Connection& conn, storage::RecordKind kind,
                                               const std::string& condition, const storage::SqlValues& values,
                                               const std::string& search, std::uint32_t limit, std::uint32_t offset);
// Whether any record of the kind that `condition` (over alias r) selects carries the tag.
StorageResult<bool> tool_records_carry_tag(storage::Connection& conn, storage::RecordKind kind,
                                           const std::string& condition, const storage::SqlValues& values,
                                           const std::string& tag_id);

// The record's note when the record passes `condition` (over alias r; ?1 the record id, then
// the condition's values) and the note is at most 40,000 bytes: its text ("" without a note)
// and when it last changed.
struct ToolNoteRow {
  std::string content;
  std::optional<std::int64_t> updated_at_ms;
};
StorageResult<std::optional<ToolNoteRow>> tool_note_row(storage::Connection& conn, storage::RecordKind kind,
                                                        const std::string& condition,
                                                        const storage::SqlValues& values);

// The pin lists ("history", "favorites", "archive", in that order) that hold the record.
StorageResult<std::vector<std::string>> record_pin_scopes(storage::Connection& conn, storage::RecordKind kind,
                                                          const std::string& id);
// Whether the record's extra JSON marks it a favourite (favoriteAtMs a whole number above 0).
StorageResult<bool> record_marked_favorite(storage::Connection& conn, storage::RecordKind kind,
                                           const std::string& id);
// Whether the record's saved text (OCR result, paste text) holds more than white space.
StorageResult<bool> record_has_saved_text(storage::Connection& conn, storage::RecordKind kind,
                                          const std::string& id);

// The record's cleanup suggestion: the content version it was made for and its state.
struct AiCleanupSuggestionRow {
  std::string content_version;
  std::string state;
};
StorageResult<std::optional<AiCleanupSuggestionRow>> ai_cleanup_suggestion_row(storage::Connection& conn,
                                                                               storage::RecordKind kind,
                                                                               const std::string& id);
// Suggests the record's cleanup for `content_version`, replacing an earlier suggestion.
StorageResult<void> ai_cleanup_suggestion_put(storage::Connection& conn, storage::RecordKind kind,
                                              const std::string& id, const std::string& reason,
                                              const std::string& content_version, std::int64_t now_ms);

// The member rows of a content group (the recycle bin's included), in no particular order.
StorageResult<std::vector<std::pair<storage::RecordKind, std::string>>> content_group_member_rows(
    storage::Connection& conn, const std::string& group_id);

}  // namespace tessmark::records

// ---- what the AI record filter lets through, counted for the AI access view ----

namespace tessmark::records {

// Each inside the caller's transaction, over the kind's records that `scope` passes.
struct AiDayCount {
  std::string date;  // YYYY-MM-DD, local time
  std::int64_t count = 0;
};
struct AiPrivateRecordDay {
  std::string id;
  std::optional<std::string> date;  // none when the time column gives no day
};
struct AiReferencePathCount {
  std::string original_path;
  bool received = false;  // sent by another device
  std::int64_t count = 0;
};
StorageResult<std::int64_t> ai_filtered_record_count(storage::Connection& conn, storage::RecordKind kind,
                                                     const AiRecordScope& scope);
// By local day, dated records only, in day order.
StorageResult<std::vector<AiDayCount>> ai_filtered_record_days(storage::Connection& conn, storage::RecordKind kind,
                                                               const AiRecordScope& scope);
// The records tagged "system:private" that the scope passes once private records are let in.
StorageResult<std::vector<AiPrivateRecordDay>> ai_filtered_private_records(storage::Connection& conn,
                                                                           storage::RecordKind kind,
                                                                           AiRecordScope scope);
// The passing path references grouped by path and by whether they were received.
StorageResult<std::vector<AiReferencePathCount>> ai_filtered_reference_paths(storage::Connection& conn,
                                                                             const AiRecordScope& scope);

}  // namespace tessmark::records

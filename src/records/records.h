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

#include "source_apps/source_apps.h"
#include "storage/record_rows.h"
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
// Delivers now, or after the commit of a write batch this thread holds open on `state`.
void deliver_record_changes_after_commit(storage::StorageState& state, std::vector<RecordChanges> notes);
// storage_write_transaction around `body`, collecting its notes; `body` answers whether to
// commit. Kept out of line so this header needs no statement helpers.
StorageResult<void> run_record_write(storage::StorageState& state, std::vector<RecordChanges>& notes,
                                     const std::function<bool(storage::Connection&)>& body,
                                     storage::CommitSync sync = storage::CommitSync::kEach);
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
// With CommitSync::kDeferred the commit waits for no sync (storage_sync_commits).
template <class F>
auto record_write_transaction(storage::StorageState& state, storage::CommitSync sync, F&& body)
    -> std::invoke_result_t<F, storage::Connection&> {
  using R = std::invoke_result_t<F, storage::Connection&>;
  std::vector<RecordChanges> notes;
  std::optional<R> result;
  auto run = detail::run_record_write(
      state, notes,
      [&](storage::Connection& conn) {
        result.emplace(std::forward<F>(body)(conn));
        return result->has_value();
      },
      sync);
  if (result && !*result) return std::move(*result);  // the body failed: rolled back
  if (!run) return R(std::unexpect, run.error());
  detail::deliver_record_changes_after_commit(state, std::move(notes));
  return std::move(*result);
}

// Many record writes of this thread in one transaction (storage::StorageWriteBatch): each
// record_write_transaction inside it is a savepoint, wholly in or rolled back alone, and
// its change signal waits for the batch's commit (never heard when the batch fails).
class RecordWriteBatch {
 public:
  // None when the store cannot batch (no read pool) or this thread holds one already: the
  // writes then commit one by one as usual.
  static storage::StorageResult<std::unique_ptr<RecordWriteBatch>> begin(storage::StorageState& state,
                                                                         storage::CommitSync sync);
  ~RecordWriteBatch();
  RecordWriteBatch(const RecordWriteBatch&) = delete;
  RecordWriteBatch& operator=(const RecordWriteBatch&) = delete;
  // On failure nothing of the batch stays; `published_files` names the new files its
  // writers placed, which the caller removes.
  storage::StorageResult<void> commit();
  std::vector<std::string> published_files() const;

 private:
  explicit RecordWriteBatch(std::unique_ptr<storage::StorageWriteBatch> batch);
  std::unique_ptr<storage::StorageWriteBatch> batch_;
};

template <class F>
auto record_write_transaction(storage::StorageState& state, F&& body) -> std::invoke_result_t<F, storage::Connection&> {
  return record_write_transaction(state, storage::CommitSync::kEach, std::forward<F>(body));
}

// ---- search ----

// The trigram indexes match nothing shorter than this many characters (code points).
inline constexpr std::size_t kTrigramMinChars = 3;
// True when the trigram indexes cannot answer the search text (too short, or holding a NUL: they
// read a text only up to its first NUL): it is matched by substring.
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
// The records of `kind` whose content-search text (the OCR text; a paste item's text and file
// name, a file reference's name and path, joined by a space) holds a term of one or two
// characters, folded as lower() folds, as "SELECT rowid ..." over the short-text index. A
// search of one field of that text gets a superset: its exact test still decides.
std::string short_text_candidates_sql(storage::RecordKind kind, const std::string& term, storage::SqlValues& values);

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

}  // namespace tessmark::records

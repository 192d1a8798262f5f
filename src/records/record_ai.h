// Records: what AI operations read and change. Operation history (review, confirm, undo),
// the access scope of tool calls, receipts and activities, the rows the workspace tools read
// and write, and the counts of the AI record filter.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- AI operation history: review, confirm and undo of what AI operations changed ----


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

// ---- AI tool calls: the access scope of records, operation rows, receipts, activities ----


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

// ---- rows the workspace tools read and write ----


// The record_pk of a live (not deleted) OCR record.
StorageResult<std::optional<std::int64_t>> live_ocr_record_pk(storage::Connection& conn, const std::string& id);
// Makes `text` the OCR record's current text, bumping its row version; an edit made here.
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


// ---- what the AI record filter lets through, counted for the AI access view ----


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

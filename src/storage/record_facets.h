// Record facets of the store: notes, tag sets with the system tags, private-tag
// reconciliation and record privacy facts, pins, retention candidates, and the placement of
// images received from peers. Every operation runs on a connection the caller holds; writers
// run inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/record_kind.h"
#include "storage/store_core.h"
#include "support/json.h"

namespace tessmark::storage {

class Connection;  // storage/sql.h

// ---- privacy marks (the part of privacy management the store needs) ----

enum class PrivacyMarkReason {
  kTooLarge = 0,
  kUnreadable = 1,
  kModelError = 2,
  kModelPending = 3,
  kBatchPending = 4,
  kReviewRequired = 5,
};
std::optional<PrivacyMarkReason> privacy_reason_parse(std::string_view text);
std::string_view privacy_reason_text(PrivacyMarkReason reason);

// Stored under $.privacyManagement of a record's unknown_json.
struct PrivacyMark {
  std::optional<std::int64_t> marked_at_ms;
  std::string reason;
  std::vector<Json> categories;
  std::string source;
  std::optional<Json> redaction;
  std::optional<Json> redaction_checked;
  std::optional<std::string> token;
  std::optional<std::string> content_hash;
  std::optional<std::string> config_hash;
  std::optional<std::string> awaiting_text_hash;
  bool redaction_pending = false;
  bool automatic = false;
  bool ocr_incomplete = false;
};
StorageResult<PrivacyMark> privacy_mark_deserialize(std::string_view json_text);
Json privacy_mark_to_json(const PrivacyMark& mark);
std::optional<PrivacyMarkReason> privacy_automatic_reason_of(const Json& unknown_json);
std::string record_note_exists_sql(RecordKind kind);
// The text privacy rules scan; absent when the record has no text (path references, missing rows).
StorageResult<std::optional<std::string>> privacy_load_record_text(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<void> privacy_store_record_mark(Connection& conn, RecordKind kind, const std::string& id,
                                              const PrivacyMark& mark);
// Evaluates the record's current content starting from `start` and stores the result. The
// store's own part fills the content fingerprint and OCR completeness; rule matching belongs
// to privacy management.
StorageResult<void> privacy_evaluate_record(Connection& conn, RecordKind kind, const std::string& id,
                                            const PrivacyMark& start);

StorageResult<PrivacyMark> record_privacy_mark_read(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<std::optional<std::string>> record_privacy_content_hash(Connection& conn, RecordKind kind,
                                                                      const std::string& id);
StorageResult<bool> ocr_record_is_incomplete(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<void> private_tag_reconcile(Connection& conn, RecordKind kind, const std::string& id, bool had_private,
                                          bool has_private);

// ---- tags ----

inline constexpr std::string_view kSystemTagAiCleanup = "system:ai-cleanup";
inline constexpr std::string_view kSystemTagNote = "system:note";
inline constexpr std::string_view kSystemTagPasteVersions = "system:paste-versions";
inline constexpr std::string_view kSystemTagArchive = "system:archive";
inline constexpr std::string_view kSystemTagPrivate = "system:private";

// Per-thread flag: while set, tag changes leave privacy marks alone (scoped).
class PrivacyTagReconcileSuppressed {
 public:
  PrivacyTagReconcileSuppressed();
  ~PrivacyTagReconcileSuppressed();
  PrivacyTagReconcileSuppressed(const PrivacyTagReconcileSuppressed&) = delete;
  PrivacyTagReconcileSuppressed& operator=(const PrivacyTagReconcileSuppressed&) = delete;
  static bool active();

 private:
  bool previous_;
};

struct RecordTagsResult {
  std::string id;
  std::vector<std::string> tag_ids;
};

StorageResult<std::vector<std::string>> record_tag_ids(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<RecordTagsResult> record_tags_set(Connection& conn, RecordKind kind, const std::string& id,
                                                const std::vector<std::string>& requested);
StorageResult<RecordTagsResult> record_tags_set_quiet(Connection& conn, RecordKind kind, const std::string& id,
                                                      const std::vector<std::string>& requested);
StorageResult<std::vector<std::string>> tag_ids_validate(const std::vector<std::string>& ids);
StorageResult<std::vector<std::pair<std::string, std::int64_t>>> tag_pks_resolve(Connection& conn,
                                                                                 const std::vector<std::string>& ids,
                                                                                 bool ensure_private);
std::vector<std::string> system_tag_ids_only(const std::vector<std::string>& ids);
StorageResult<void> lan_mark_tag_intent(Connection& conn, RecordKind kind, const std::string& id, std::int64_t tag_pk);
StorageResult<RecordKind> parse_tag_record_kind(std::string_view text);
// A tag name as stored: no control characters, white space runs collapsed to one blank,
// 1 to 40 characters; answers the name and its key (Unicode lower case).
StorageResult<std::pair<std::string, std::string>> normalize_tag_name(std::string_view raw);

// ---- notes ----

struct RecordNote {
  std::optional<std::int64_t> updated_at_ms;
  std::string content;
  std::vector<std::string> tag_ids;
  std::int64_t row_version = 0;
  std::optional<PrivacyMarkReason> automatic_privacy_reason;
};

StorageResult<std::string> note_content_normalize(std::string_view text);
StorageResult<RecordNote> record_note_read(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<RecordNote> record_note_write(Connection& conn, RecordKind kind, const std::string& id,
                                            std::int64_t expected_row_version, std::string_view content);

// ---- pins ----

struct PinTable {
  std::string record_table;
  std::string pin_table;
  std::string key_column;
};
StorageResult<PinTable> pin_table_for_kind(std::string_view kind, std::string_view scope);
// ---- favorites ----

// favoriteAtMs is a JSON integer from 1 to 2^63-1.
bool json_is_favorite(const Json& extra);

inline constexpr std::int64_t kPinListLimit = 10000;
StorageResult<void> record_pin_set(Connection& conn, std::string_view kind, std::string_view scope, const std::string& id,
                                   bool pinned);

// ---- retention ----

struct RetentionLimits {
  bool count_limit_enabled = false;
  std::uint32_t max_count = 0;
  std::optional<std::uint32_t> max_age_days;
};
struct RetentionCandidate {
  std::string id;
  std::int64_t record_pk = 0;
  std::int64_t created_at_ms = 0;
};
struct RetentionSelection {
  std::vector<RetentionCandidate> candidates;
  std::uint64_t remaining = 0;
};
StorageResult<RetentionSelection> retention_candidates_query(Connection& conn, RecordKind kind,
                                                             const RetentionLimits& limits, std::int64_t now_ms,
                                                             const std::vector<std::string>& protected_ids);
// The retention rules of one pass: per kind a count rule and an age rule (0 days count as 1).
struct RetentionRule {
  bool count_enabled = false;
  std::uint32_t max_count = 0;
  bool age_enabled = false;
  std::uint32_t age_days = 1;
};
struct RetentionPolicy {
  bool enabled = false;  // false ("keep"): the pass archives nothing
  RetentionRule ocr, paste, path_ref;
};
struct ArchivedRecords {
  std::vector<std::string> ocr, paste, path_ref;
};
// "YYYY-MM" of the local date of time_ms (fallback_ms when time_ms <= 0).
std::string archive_month_key(std::int64_t time_ms, std::int64_t fallback_ms);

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

// ---- images received from peers ----

enum class ReceivedImageFormat { kPng, kJpeg, kTiff, kBmp, kGif, kWebp, kOther };
enum class ReceivedImageRole { kRecordImage, kRenderedAnnotation };

// Where and how a received image is stored (what the LAN import is handed).
struct ReceivedImagePlacement {
  std::string media_type;
  std::string extension;
  std::string kind;    // "image"
  std::string folder;  // relative to the data directory
  std::string name;    // "ocr_image" or "rendered_png"
};
StorageResult<ReceivedImagePlacement> lan_sync_image_placement(std::string_view record_sync_id,
                                                               ReceivedImageFormat format, ReceivedImageRole role);
// The rendered image of a source image's annotation document; the wrapper's no-rows error when none.
StorageResult<std::int64_t> annotation_rendered_asset_lookup(Connection& conn, std::int64_t source_asset_file_pk);
StorageError lan_image_inspect_error(const std::string& path, std::error_code cause);
StorageError lan_image_verify_error(const std::string& path, std::error_code cause);
StorageError lan_annotation_missing_source_error();
StorageError lan_annotation_missing_local_source_error();
StorageError lan_apply_refusal(std::string text);

}  // namespace tessmark::storage

// Storage: what the store keeps beside a record. Tags, notes, pins, favourites, retention and
// the AI write context the change triggers read.
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

// ---- the AI write context ----

// The records of one kind an AI operation may change: a condition over the kind's table aliased
// `r` (fixed text; request values only in `values`, bound as ?1..?n).
struct AiScopePredicate {
  RecordKind kind = RecordKind::kOcr;
  std::string sql;
  std::vector<std::variant<std::int64_t, std::string>> values;
};

struct AiWriteContext {
  std::optional<std::string> operation_id;
  std::string source = "manual";      // "manual", "ai", "privacy" or "undo"
  std::vector<std::string> approved;  // ai_changes ids the request approves
  std::optional<std::vector<std::pair<RecordKind, std::string>>> scope;
  // Materialised into the scope table when each transaction begins, so records that came into
  // the filter since the operation started are in it; kinds without one stay closed, and
  // private records are never in it.
  std::vector<AiScopePredicate> scope_predicates;
};

// The calling thread's context (absent: the triggers see source "system").
const std::optional<AiWriteContext>& current_ai_write_context();
// Sets the thread's context for a scope and restores the previous one afterwards.
class AiWriteContextScope {
 public:
  explicit AiWriteContextScope(std::optional<AiWriteContext> context);
  ~AiWriteContextScope();
  AiWriteContextScope(const AiWriteContextScope&) = delete;
  AiWriteContextScope& operator=(const AiWriteContextScope&) = delete;

 private:
  std::optional<AiWriteContext> previous_;
};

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
// A record's sync key: at most 1024 bytes, no control characters, a first ":" neither first
// nor last (also in storage/sync_ids.h, for the store's own users).
StorageResult<void> sync_id_validate(std::string_view identifier);
StorageResult<RecordNote> record_note_read(Connection& conn, RecordKind kind, const std::string& id);
StorageResult<RecordNote> record_note_write(Connection& conn, RecordKind kind, const std::string& id,
                                            std::int64_t expected_row_version, std::string_view content);
// The note a sync merge decided on, over whatever version is stored (the caller holds the
// write transaction and knows the record is there); true when the text changed.
StorageResult<bool> record_note_replace(Connection& conn, RecordKind kind, const std::string& id,
                                        std::string_view content);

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
  std::uint64_t ocr_count = 0, paste_count = 0, path_ref_count = 0;  // rows changed per kind
  bool none() const {
    return ocr_count + paste_count + path_ref_count == 0 && ocr.empty() && paste.empty() && path_ref.empty();
  }
};
// "YYYY-MM" of the local date of time_ms (fallback_ms when time_ms <= 0).
std::string archive_month_key(std::int64_t time_ms, std::int64_t fallback_ms);

}  // namespace tessmark::storage

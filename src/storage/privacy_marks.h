// Storage: privacy marks, the part of privacy management the store needs (marks, record
// texts the rules scan, the private tag, and the hooks privacy management plugs in).
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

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

// A private byte range of a record's UTF-8 text, end exclusive, on character boundaries.
struct PrivacySpan {
  std::string category;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PrivacySpan&) const = default;
};
// The ranges apply only while the record's content hash equals `fingerprint`.
struct PrivacyRedaction {
  std::string fingerprint;
  std::vector<PrivacySpan> spans;
  bool operator==(const PrivacyRedaction&) const = default;
};
struct PrivacyRuleMatch {
  std::string id;
  std::string name;
  bool operator==(const PrivacyRuleMatch&) const = default;
};
struct PrivacyMatchDetails {
  std::vector<PrivacyRuleMatch> rules;
  std::vector<std::string> model_categories;
  bool operator==(const PrivacyMatchDetails&) const = default;
};

// Stored under $.privacyManagement of a record's unknown_json; members in the order of the
// stored keys.
struct PrivacyMark {
  std::optional<PrivacyRedaction> redaction;
  bool redaction_pending = false;
  std::optional<std::string> redaction_checked;
  std::optional<std::int64_t> marked_at_ms;
  bool automatic = false;
  std::string reason;
  std::vector<std::string> categories;
  std::optional<PrivacyMatchDetails> matches;
  std::string source;
  std::optional<std::string> token;
  std::optional<std::string> content_hash;
  std::optional<std::string> config_hash;
  std::optional<std::string> awaiting_text_hash;
  bool ocr_incomplete = false;
  bool operator==(const PrivacyMark&) const = default;
};
StorageResult<PrivacyMark> privacy_mark_deserialize(std::string_view json_text);
Json privacy_mark_to_json(const PrivacyMark& mark);
std::optional<PrivacyMarkReason> privacy_automatic_reason_of(const Json& unknown_json);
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
StorageResult<void> privacy_remove_record_mark(Connection& conn, RecordKind kind, const std::string& id);
// The text with the record's unknown_json; none as for privacy_load_record_text.
StorageResult<std::optional<std::pair<std::string, Json>>> privacy_load_record_text_json(Connection& conn,
                                                                                         RecordKind kind,
                                                                                         const std::string& id);
// Remembers that the paste item's current text was found clear under the stored mark's
// content and configuration (only for a settled "clear" mark of the current content).
StorageResult<void> paste_privacy_check_record(Connection& conn, const std::string& item_id);
StorageResult<bool> paste_privacy_check_exists(Connection& conn, const std::string& item_id,
                                               const std::string& content_hash, const std::string& config_hash);
// Sets the record's tags as privacy management does: the change triggers see the source
// "privacy" and the private-tag hook stays silent; the caller's source is restored after.
StorageResult<void> privacy_write_record_tags(Connection& conn, RecordKind kind, const std::string& id,
                                              const std::vector<std::string>& tag_ids);

// A record's unknown_json (deleted records included); none without a row, an InvalidData
// error with the reader's message when it is not JSON.
StorageResult<std::optional<Json>> record_unknown_json_read(Connection& conn, RecordKind kind, const std::string& id);
// What a private record shows unconcealed: its text (a path reference's path) and the image
// to show (the annotated rendering when there is one). None for a missing OCR or paste row.
struct PrivacyRecordContent {
  std::string text;
  std::optional<std::int64_t> image_asset_file_pk;
};
StorageResult<std::optional<PrivacyRecordContent>> privacy_record_content_read(Connection& conn, RecordKind kind,
                                                                               const std::string& id);

// Privacy management plugs its evaluation in here (the store cannot depend on it): the
// private-tag hook replaces private_tag_reconcile's own marking, and the write hook runs
// inside every record write transaction, before its commit, for each created or changed
// record. Process-wide; an empty function removes a hook.
using PrivacyPrivateTagHook = std::function<StorageResult<void>(Connection&, RecordKind, const std::string&,
                                                                bool had_private, bool has_private)>;
void privacy_private_tag_hook_set(PrivacyPrivateTagHook hook);
using PrivacyRecordWriteHook = std::function<StorageResult<void>(Connection&, RecordKind, const std::string&)>;
void privacy_record_write_hook_set(PrivacyRecordWriteHook hook);
StorageResult<void> privacy_after_record_write(Connection& conn, RecordKind kind, const std::string& id);
// The check a writer runs itself right after it wrote a record's content: `source` names
// where the content came from ("clipboard", or none to derive it from the record), and
// `text_pending` says the record's text is not final yet (a new image, the old text).
using PrivacyWrittenRecordHook = std::function<StorageResult<void>(
    Connection&, RecordKind, const std::string&, const std::optional<std::string>& source, bool text_pending)>;
void privacy_written_record_hook_set(PrivacyWrittenRecordHook hook);
StorageResult<void> privacy_check_written_record(Connection& conn, RecordKind kind, const std::string& id,
                                                 const std::optional<std::string>& source);
StorageResult<void> privacy_check_written_record_text_pending(Connection& conn, const std::string& id);

}  // namespace tessmark::storage

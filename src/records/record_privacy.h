// Records: privacy reads (batch checks, the private-record overview, timeline and list).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- privacy reads: batch checks, the private-record overview, timeline and list ----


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

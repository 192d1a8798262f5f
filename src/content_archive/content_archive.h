// The content browser's record moves: archiving and restoring records of any kind with a
// two-minute undo receipt (guarded by a fingerprint of each record), and favoriting them
// with an answer that reverts itself when sent back. Reads and pages are content_browser's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content_browser/content_browser.h"
#include "pins/pins.h"
#include "storage/record_facets.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::content_archive {

using content_browser::RecordRef;
using storage::RecordKind;
using storage::StorageResult;
using storage::StorageState;

// ---- record snapshots ----

struct Activity {  // one record_activity row
  std::int64_t created = 0;
  std::optional<std::int64_t> restored;
  std::int64_t order = 0;
  bool operator==(const Activity&) const = default;
};

// What an archive move changes of one record, and a SHA-256 proof of everything the record
// owns (row, activity row, tags, group membership, pin positions).
struct Snapshot {
  RecordRef reference;
  std::optional<std::string> month;  // archived_month; none while active
  std::optional<std::int64_t> sort;  // OCR sort_key; none for the other kinds
  std::optional<Activity> activity;
  std::string proof;  // 64 lower-case hex digits
};
Json snapshot_to_json(const Snapshot& snapshot);
// Object (required reference and proof, unknown keys skipped) or positional array.
std::expected<Snapshot, std::string> snapshot_from_json(const Json& value);

// On the caller's connection and transaction; reads only. A missing record (or an OCR
// record in the recycle bin) fails with "content_record_unavailable".
StorageResult<Snapshot> content_record_snapshot(storage::Connection& conn, const RecordRef& ref);

// ---- archive and restore with an undo receipt ----

inline constexpr std::size_t kMaxArchiveReferences = 1000;
inline constexpr std::int64_t kArchiveUndoLifetimeMs = 120000;

struct DeferredCountLimit {
  RecordKind kind = RecordKind::kOcr;
  std::uint64_t count = 0;  // active units after the call
  std::uint32_t limit = 0;
};
struct ContentArchiveOutcome {
  std::vector<RecordRef> changed;        // in reference order
  std::vector<RecordRef> auto_archived;  // by the retention rules after a restore
  std::vector<DeferredCountLimit> deferred;
  std::optional<std::string> undo_token;  // none when nothing changed
};
Json content_archive_outcome_to_json(const ContentArchiveOutcome& outcome);

// One write transaction on the primary connection under the thread's write context. After
// a restore the retention rules of the restored kinds archive other records (never the
// restored ones).
StorageResult<ContentArchiveOutcome> content_archive_apply(StorageState& store, const std::vector<RecordRef>& refs,
                                                           bool archived, const storage::RetentionPolicy& retention);
// Puts every record of the token's receipt back as it was, unless one changed since; the
// receipt is consumed. Unknown, used and expired tokens fail with "content_archive_undo_expired".
StorageResult<void> content_archive_undo_apply(StorageState& store, const std::string& token);

// ---- favorites ----

struct FavoriteGroupTarget {
  std::string id;
  std::string revision;
};
// The changes of one kind: the answer of a call, and the `undo` of its reverse.
struct FavoriteChange {
  RecordKind kind = RecordKind::kOcr;
  std::vector<std::string> record_ids;
  std::vector<pins::RecordPin> pins;  // removal only: the kind's favorites pins before it
  std::vector<std::pair<std::string, std::int64_t>> times;  // (id, favoriteAtMs set or removed)
};
Json favorite_changes_to_json(const std::vector<FavoriteChange>& changes);
std::expected<FavoriteGroupTarget, std::string> favorite_group_target_from_json(const Json& value);
std::expected<std::vector<FavoriteChange>, std::string> favorite_changes_from_json(const Json& value);

// Inside the caller's write transaction: sets or clears the favorite mark of `refs`; with
// `undo`, only where the records still hold what that answer reported.
StorageResult<std::vector<FavoriteChange>> content_favorite_apply(
    storage::Connection& conn, const std::vector<RecordRef>& refs, bool favorite,
    const std::optional<FavoriteGroupTarget>& group, const std::optional<std::vector<FavoriteChange>>& undo);

Result<void> register_content_archive_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::content_archive

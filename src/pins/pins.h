// Pins and favorites: the pin lists of each record kind (history, archive, favorites) read,
// set one by one, by selection or by group, and reordered; history unpins that apply the
// retention rule at once and keep an undo receipt; the favorite marks, the user's order of
// pinned favorite OCR records, and the favorite OCR history page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "pinned_record_page/pinned_record_page.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::pins {

// One entry of a pin list; the higher position stands first.
struct RecordPin {
  std::string id;
  std::int64_t position = 0;
};
Json record_pins_to_json(const std::vector<RecordPin>& pins);

// The list in reading order (position, then key, descending) in one read transaction.
// OCR records in the recycle bin are left out.
storage::StorageResult<std::vector<RecordPin>> record_pins_load(storage::StorageState& store, std::string_view kind,
                                                                std::string_view scope);
// The same read on the caller's connection and transaction.
storage::StorageResult<std::vector<RecordPin>> record_pins_read(storage::Connection& conn, std::string_view kind,
                                                                std::string_view scope);

// Inside the caller's write transaction: the named pinned records take the positions they
// hold among themselves, handed out again in the given order; every other pin stays.
storage::StorageResult<void> record_pins_reorder(storage::Connection& conn, std::string_view kind,
                                                 std::string_view scope, const std::vector<std::string>& record_ids);

// ---- batch pins of a selection or a group ----

struct RecordPinsChange {
  std::vector<RecordPin> pins;           // the list after the change
  std::vector<RecordPin> previous_pins;  // before it, read in the same transaction
  std::vector<std::string> record_ids;   // the records worked on, in request order
};
Json record_pins_change_to_json(const RecordPinsChange& change);

// One write transaction. Without a group: pins (above the highest position, no compaction)
// or unpins the selected records that belong in the list. With a group: its members of the
// kind must be exactly `record_ids`, in member order. The caller raises the LAN mark scope.
storage::StorageResult<RecordPinsChange> record_pins_batch_apply(storage::StorageState& store, std::string_view kind,
                                                                 std::string_view scope,
                                                                 const std::optional<std::string>& group_id,
                                                                 const std::vector<std::string>& record_ids,
                                                                 bool pinned);

// ---- history unpin with an undo receipt ----

// Receipts live in a temporary table of the write connection: gone with the process, kept
// for this long, at most this many.
inline constexpr std::int64_t kUnpinReceiptLifetimeMs = 300000;
inline constexpr std::int64_t kUnpinReceiptLimit = 100;

struct UnpinOutcome {
  std::vector<RecordPin> pins, previous_pins;
  std::vector<std::string> record_ids;
  std::optional<std::string> undo_token;  // none when no pin was removed
  std::size_t archived_count = 0;
};
Json unpin_outcome_to_json(const UnpinOutcome& outcome);

// Removes history pins, runs the retention pass for the kind (`policy` as the settings give
// it; the other kinds' rules are switched off here) and stores the receipt, at `now_ms`.
storage::StorageResult<UnpinOutcome> unpin_history_apply(storage::StorageState& store,
                                                         const storage::RetentionPolicy& policy, std::string_view kind,
                                                         const std::vector<std::string>& record_ids,
                                                         const std::optional<std::string>& group_id, std::int64_t now_ms);
// Puts the pins back in their old order and the records the unpin archived back into the
// history, unless a guarded record changed since; consumes the receipt.
storage::StorageResult<void> unpin_undo_apply(storage::StorageState& store, const std::string& token,
                                              std::int64_t now_ms);

// ---- favorites ----

// The pinned live favorite OCR records in the user's order, each with its versions.
storage::StorageResult<Json> pinned_favorite_history_load(storage::StorageState& store);
// Every pinned live favorite named once, in the new order; the positions in use are kept.
storage::StorageResult<void> favorite_pin_reorder_apply(storage::StorageState& store,
                                                        const std::vector<std::string>& record_ids);

struct FavoriteHistoryRequest {
  std::optional<std::string> search, cursor;
  std::optional<std::int64_t> start_timestamp, end_timestamp;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::uint32_t> limit;
  bool include_versions = true;
};
// One page of the favorite OCR records that are not pinned, newest favorite first; the display
// indices come from `cache`'s ordering of the filtered list while the store is unchanged.
storage::StorageResult<pinned_record_page::RecordPage> favorite_page_history(storage::StorageState& store,
                                                                             storage::RecordPageCache& cache,
                                                                             const FavoriteHistoryRequest& request);

Result<void> register_pin_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pins

// The month archive and the retention rules: changing a month of the OCR and path-reference
// archive, the archive form of a path reference, the archive's month list, statistics and
// scope summary, and the retention preview, enforcement and its one transaction.
// The archive pages themselves are the record page builders' (pinned_record_page/).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/record_archive.h"
#include "records/records.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::archive_retention {

using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;

// ---- archived path references ----

using records::PathRefArchiveDto;

Json path_ref_archive_to_json(const PathRefArchiveDto& record);
Json path_ref_archive_list_to_json(const std::vector<PathRefArchiveDto>& records);
// Object or positional form; the message names the missing key or the value met.
std::expected<PathRefArchiveDto, std::string> deserialize_path_ref_archive_dto(const Json& value);
std::expected<std::vector<PathRefArchiveDto>, std::string> deserialize_path_ref_archive_list(const Json& value);

// ---- archive month mutations ----

// Registers the file a path names (relative: under the data directory) as an asset with
// `role`; commits on its own. Never call it while holding a connection.
StorageResult<std::int64_t> register_path_asset(StorageState& store, const std::string& path,
                                                const std::string& role);

// One batch on `month`: removals, then put-backs, then writes; answers the removed records
// as they were just before their removal.
StorageResult<std::vector<records::HistoryRecordDto>> mutate_history_archive(
    StorageState& store, const std::string& month, const std::vector<std::string>& remove_ids,
    std::vector<records::HistoryRecordDto> restore, std::vector<records::HistoryRecordDto> upsert);
StorageResult<std::vector<PathRefArchiveDto>> mutate_path_ref_archive(StorageState& store, const std::string& month,
                                                                      const std::vector<std::string>& remove_ids,
                                                                      std::vector<PathRefArchiveDto> restore,
                                                                      std::vector<PathRefArchiveDto> upsert);

// ---- archive statistics ----

struct ArchiveMonthCount {
  std::string month;
  std::uint64_t count = 0;
};
struct ArchiveMonthCounts {
  std::vector<ArchiveMonthCount> ocr, paste, path_ref;
};
StorageResult<ArchiveMonthCounts> archive_month_counts(StorageState& store);
Json archive_month_counts_to_json(const ArchiveMonthCounts& counts);

struct KindScopeSummary {
  std::uint64_t archive_count = 0;
  bool active_favorites = false;
  bool archived_favorites = false;
};
struct HistoryScopeSummary {
  KindScopeSummary ocr, paste, path_ref;
};
StorageResult<HistoryScopeSummary> history_scope_summary(StorageState& store);
Json history_scope_summary_to_json(const HistoryScopeSummary& summary);

struct StatsBucket {
  std::string key;
  std::uint64_t ocr = 0, paste = 0, path_ref = 0;
};
struct StorageStats {
  std::vector<StatsBucket> buckets;
  std::uint64_t ocr = 0, paste = 0, path_ref = 0;  // totals
};
// `granularity` "day", "week" or "month"; local time = UTC minus the offset in minutes.
// Failures are the answer's own texts (argument checks first, then the store's display text).
std::expected<StorageStats, std::string> storage_stats(StorageState& store, const std::string& granularity,
                                                       std::uint32_t range_days, std::int32_t timezone_offset_minutes,
                                                       std::int64_t now_ms);
Json storage_stats_to_json(const StorageStats& stats);

// ---- retention ----

enum class CountKind { kOcr = 0, kPaste = 1, kPathRef = 2 };

// Archived and remaining counts per kind, in the order ocr, paste, path_ref.
struct RetentionCounts {
  std::uint64_t ocr_archived = 0, ocr_remaining = 0;
  std::uint64_t paste_archived = 0, paste_remaining = 0;
  std::uint64_t path_ref_archived = 0, path_ref_remaining = 0;
  bool operator==(const RetentionCounts&) const = default;
};
Json retention_counts_to_json(const RetentionCounts& counts);
using ExpectedArchived = std::array<std::uint64_t, 3>;

// One changed retention setting: its settings key and the new value (a bool, a number, or
// for "history_retention_mode" the text "keep" or "archive").
struct RetentionChange {
  std::string key;
  Json value;
};
std::expected<RetentionChange, std::string> retention_change_from_json(const Json& value);

// The rules the settings give, with the count rule only for `count_kinds`.
storage::RetentionPolicy unified_retention_settings(const settings::AppSettings& settings,
                                                    const std::vector<CountKind>& count_kinds);
// Writes the change into `settings` and answers the rules it applies.
storage::RetentionPolicy apply_retention_change(settings::AppSettings& settings, const RetentionChange& change);

// The number of active units of a kind, pinned ones included.
StorageResult<std::uint64_t> retention_candidates_now(storage::Connection& conn, storage::RecordKind kind);
// On an open write transaction: archives by `policy` and counts what remains.
StorageResult<RetentionCounts> apply_history_retention(storage::Connection& conn,
                                                       const storage::RetentionPolicy& policy,
                                                       const std::optional<ExpectedArchived>& expected);
// The whole retention transaction under the current settings.
std::expected<RetentionCounts, std::string> run_history_retention(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const std::vector<CountKind>& count_kinds,
                                                                  const std::optional<ExpectedArchived>& expected);
std::expected<RetentionCounts, std::string> retention_preview_run(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const std::optional<RetentionChange>& candidate);

struct EnforceRequest {
  std::optional<bool> apply_image_count;
  std::optional<std::vector<CountKind>> apply_count_kinds;
  std::optional<ExpectedArchived> expected_archived;
  std::optional<RetentionChange> candidate;
};
// Test seam: a failure to inject right before the commit of a settings change.
struct EnforceFaults {
  std::function<StorageResult<void>()> before_commit;
  std::function<std::expected<void, std::string>(const settings::AppSettings&)> restore_save;
};
std::expected<RetentionCounts, std::string> retention_enforce_run(StorageState& store,
                                                                  settings::SettingsStore& settings,
                                                                  const EnforceRequest& request,
                                                                  const EnforceFaults* faults = nullptr);

Result<void> register_archive_retention_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::archive_retention

// Private to privacy management: local days, the batch filter, the batch slot and its
// status, the job run, and the read commands over private records.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "records/record_privacy.h"
#include "settings/privacy_rules.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::privacy_management {

// ---- local days (system time zone) ----

struct LocalDate {
  std::int64_t year = 1970;
  int month = 1, day = 1;
};
// Unix milliseconds of local midnight of 1 January of year 1 and of year 10000; fails with
// "privacy_date_unavailable" when either midnight does not exist.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> batch_time_bounds();
// The first instant whose local clock shows 00:00:00 of `date`; none when no instant does.
std::optional<std::int64_t> local_day_start_ms(const LocalDate& date);
std::optional<LocalDate> local_date_of_ms(std::int64_t ms);
LocalDate local_date_next(const LocalDate& date);
// "%Y-%m-%d" with the year written with at least four digits.
std::string local_date_key(const LocalDate& date);
// Half-open range on local-day boundaries within [lo, hi]; "privacy_invalid_time_range" otherwise.
std::expected<void, std::string> batch_time_range_check(std::optional<std::int64_t> start_ms,
                                                        std::optional<std::int64_t> end_ms, bool undated_only,
                                                        std::int64_t lo, std::int64_t hi);

// ---- the filter ----

struct BatchFilter {
  std::vector<storage::RecordKind> kinds;  // ocr and paste only
  records::PrivacyBatchScope scope = records::PrivacyBatchScope::kAll;
  std::optional<std::int64_t> start_ms, end_ms;
  bool include_private = false;
  records::PrivacyBatchRange range() const { return {scope, start_ms, end_ms, include_private}; }
};
// The cause text of a refused filter (for the command layer's argument error).
std::expected<BatchFilter, std::string> batch_filter_from_json(const Json& value);
Json batch_filter_to_json(const BatchFilter& filter);
std::expected<void, std::string> batch_filter_validate(const BatchFilter& filter, bool require_kinds);
// The `filter` argument, a key given twice inside it refused.
std::expected<BatchFilter, Json> batch_filter_arg(const commands::Invocation& inv);
// The filter's total over its kinds and scope.
std::uint64_t batch_filter_total(const BatchFilter& filter, const records::PrivacyBatchTally& tally);

// ---- settings in force ----

struct VersionedPrivacySettings {
  settings::PrivacyManagementSettings settings;
  std::uint64_t generation = 0;
  std::shared_ptr<const settings::CompiledPrivacyRules> rules;
};
// Default settings and generation 0 without a settings state.
VersionedPrivacySettings privacy_settings_versioned(app::AppContext& app);

// ---- the slot and the status ----

struct BatchSkipCounts {
  std::uint64_t already_private = 0, dismissed = 0, no_text = 0, incomplete = 0, too_large = 0, changed = 0,
                missing = 0;
};

struct PrivacyBatchStatus {
  std::string job_id;
  std::uint64_t revision = 0;
  std::string phase = "preparing";
  std::optional<std::string> stage;
  BatchFilter filter;
  std::string engine = "rules";
  std::optional<std::string> model_provider;
  std::optional<std::vector<std::string>> model_categories;
  std::uint64_t total = 0, processed = 0, checked = 0, matched = 0, marked = 0, skipped = 0, failed = 0, pending = 0;
  std::optional<storage::RecordKind> current_kind;
  std::optional<std::string> error;
  BatchSkipCounts skip_counts;
};
Json batch_status_to_json(const PrivacyBatchStatus& status);
bool batch_phase_final(const std::string& phase);

std::uint64_t privacy_batch_revision_next();

// Publishes the job's own status into the slot (new revision; "cancelling" while the cancel
// flag is set) when the slot still holds this job; false when it does not (or is broken).
bool batch_slot_publish(PrivacyBatchStatus& status);

struct BatchJob {
  PrivacyBatchStatus status;
  std::shared_ptr<storage::StorageState> store;
  app::AppContext* app = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool model_ready = false;
  VersionedPrivacySettings snapshot;
};
// At quit: the running job stops at its next check instead of holding the shutdown.
void batch_cancel_running();

// Walks the filter's records on the calling thread to a final phase.
void privacy_batch_job_run(BatchJob job);

Result<void> register_batch_preview_command(commands::Dispatcher& dispatcher);
Result<void> register_batch_commands(commands::Dispatcher& dispatcher);
Result<void> register_overview_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::privacy_management

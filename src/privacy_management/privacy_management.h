// Privacy management: the detectors and user rules that find private text, the privacy mark
// kept with each record, the evaluation run on every record write, the activity state, the
// concealed ("[REDACTED]") text, the rule test and the read commands. Batch jobs and the
// overview/timeline/list live in this folder too; the model itself does not.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "settings/privacy_rules.h"
#include "settings/settings_store.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::app {
class AppContext;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::privacy_management {

// ---- rules and categories ----

using PrivacyRegexRule = settings::PrivacyRegexRule;
using PrivacyRuleError = settings::PrivacyRuleError;
// Compiled by the settings subsystem (its cache); shared read-only between threads.
using PrivacyRuleSet = settings::CompiledPrivacyRules;

inline constexpr std::string_view kCategoryPrivateEmail = "private_email";
inline constexpr std::string_view kCategoryPrivatePhone = "private_phone";
inline constexpr std::string_view kCategoryIdentityNumber = "identity_number";
inline constexpr std::string_view kCategoryAccountNumber = "account_number";
inline constexpr std::string_view kCategorySecret = "secret";
inline constexpr std::string_view kCategoryCustomRegex = "custom_regex";

// Texts longer than this are never scanned nor sent to the model.
inline constexpr std::size_t kMaxScannedTextBytes = 131072;
// A scan keeps at most this many hits; one more empties the list.
inline constexpr std::size_t kMaxHits = 1024;

// ---- marks ----

using Span = storage::PrivacySpan;
using Redaction = storage::PrivacyRedaction;
using PrivacyRuleMatch = storage::PrivacyRuleMatch;
using PrivacyMatchDetails = storage::PrivacyMatchDetails;
using PrivacyMark = storage::PrivacyMark;
using PrivacyMarkReason = storage::PrivacyMarkReason;

inline constexpr std::string_view kReasonRules = "rules";
inline constexpr std::string_view kReasonModel = "model";
inline constexpr std::string_view kReasonCombined = "combined";
inline constexpr std::string_view kReasonManual = "manual";
inline constexpr std::string_view kReasonClear = "clear";
inline constexpr std::string_view kReasonDismissed = "dismissed";
inline constexpr std::string_view kReasonUnchecked = "unchecked";

// ---- scan ----

struct PrivacyScanResult {
  std::vector<std::string> categories;  // sorted, distinct
  std::vector<Span> hits;               // in the order found; at most kMaxHits
  std::vector<std::string> matched_rule_ids;
  bool operator==(const PrivacyScanResult&) const = default;
};

// The five built-in rules in their fixed order, as shown to the user.
const std::vector<PrivacyRegexRule>& privacy_builtin_rules();
// Pure and re-entrant; callers bound the text to kMaxScannedTextBytes.
PrivacyScanResult privacy_regex_scan(const PrivacyRuleSet& rules, std::string_view text);

}  // namespace tessmark::privacy_management

namespace tessmark::privacy_management {

// ---- evaluation ----

// The settings and rule set one evaluation works with; never changes while in use.
struct PrivacySnapshot {
  std::shared_ptr<const settings::PrivacyManagementSettings> settings;
  std::shared_ptr<const PrivacyRuleSet> rules;
};
PrivacySnapshot privacy_settings_snapshot(settings::SettingsState& settings_state);

// Process-wide counters, 1 at start.
std::uint64_t privacy_sequence_next();
std::uint64_t privacy_model_retry_generation();
// An accepted retry of model checks: marks stored before it no longer match the configuration.
void privacy_model_retry_generation_advance();
// Digest of the privacy settings, a colon, the model retry generation.
std::string privacy_config_key(const settings::PrivacyManagementSettings& settings);

// The review-pending test: one of the six waiting reasons, compared exactly.
bool privacy_reason_is_review_pending(std::string_view reason);
bool privacy_mark_is_review_pending(const PrivacyMark& mark);
// On a record's parsed unknown_json, without the typed reader.
bool privacy_json_review_pending(const Json& unknown_json);
bool tags_contain_system_private(const std::vector<std::string>& tag_ids);
void tag_ids_remove_system_private(std::vector<std::string>& tag_ids);

struct PrivacyRuleEval {
  std::vector<std::string> categories;
  std::vector<Span> hits;
  PrivacyMatchDetails matches;
};
PrivacyRuleEval privacy_rule_eval_record(const PrivacyRuleSet& rules, std::string_view text);
// None unless the hits are 1 to 1024 well-formed ranges that cover every category found.
storage::StorageResult<std::optional<Redaction>> privacy_redaction_build(storage::Connection& conn,
                                                                         storage::RecordKind kind,
                                                                         const std::string& id, std::string_view text,
                                                                         const PrivacyRuleEval& scan);
// Refreshes the concealment of one record on `mark` and stores it, unless this content was
// already decided. Runs inside the caller's write transaction.
storage::StorageResult<void> privacy_evaluate_record(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& id, PrivacyMark mark,
                                                     const PrivacySnapshot& snapshot, bool skip_scan);
// The user's own tag change: "manual" when they add system:private, "dismissed" when they remove it.
storage::StorageResult<void> privacy_private_tag_hook(storage::Connection& conn, storage::RecordKind kind,
                                                      const std::string& id, bool had_private, bool has_private,
                                                      const PrivacySnapshot& snapshot);
// After a record's text or image was written, inside the writer's transaction: decides
// clear, private, waiting or unchecked and writes the tags and the mark. `source` is
// "clipboard" or none (then derived from the record).
storage::StorageResult<void> privacy_evaluate_automatically(storage::Connection& conn, storage::RecordKind kind,
                                                            const std::string& id,
                                                            const std::optional<std::string>& source,
                                                            const PrivacySnapshot& snapshot, bool await_new_text);
// A received OCR record whose text is still to come: left unchecked until its text changes.
storage::StorageResult<void> privacy_evaluate_received_ocr(storage::Connection& conn, const std::string& id,
                                                           const PrivacySnapshot& snapshot);

// ---- activity ----

// Sent and stored by number: keep the values.
enum class PrivacyActivitySource : std::uint8_t { kAutomatic = 0, kBatch = 1 };
enum class PrivacyActivityStage : std::uint8_t { kRules = 0, kModelWaiting = 1, kModel = 2, kCommitting = 3 };
enum class PrivacyActivityOutcome : std::uint8_t { kCompleted = 0, kFailed = 1, kCancelled = 2 };

// One record in hand. Move-only; destroying an armed ticket finishes it as failed.
class PrivacyActivityTicket {
 public:
  PrivacyActivityTicket() = default;
  explicit PrivacyActivityTicket(std::uint64_t number) : number_(number), armed_(true) {}
  PrivacyActivityTicket(PrivacyActivityTicket&& other) noexcept;
  PrivacyActivityTicket& operator=(PrivacyActivityTicket&& other) noexcept;
  PrivacyActivityTicket(const PrivacyActivityTicket&) = delete;
  PrivacyActivityTicket& operator=(const PrivacyActivityTicket&) = delete;
  ~PrivacyActivityTicket();
  std::uint64_t number() const { return number_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  std::uint64_t number_ = 0;
  bool armed_ = false;
};

PrivacyActivityTicket privacy_activity_begin(PrivacyActivitySource source, PrivacyActivityStage stage);
void privacy_activity_set_stage(const PrivacyActivityTicket& ticket, PrivacyActivityStage stage);
void privacy_activity_finish(PrivacyActivityTicket& ticket, PrivacyActivityOutcome outcome);
// The JSON form: revision, active counts per (source, stage), last finished.
Json privacy_activity_json();
// Starts the thread that sends "privacy-management-activity-changed" (once per process)
// to `app`, until the application's services stop.
void privacy_activity_publisher_start(app::AppContext& app);

// ---- redacted text ----

struct PrivacyPreviewSegment {
  std::string text;
  bool concealed = false;
  bool operator==(const PrivacyPreviewSegment&) const = default;
};
// The text cut into plain and "[REDACTED]" segments, spans merged; none for bad spans.
std::optional<std::vector<PrivacyPreviewSegment>> privacy_redaction_segments(std::string_view text,
                                                                             const std::vector<Span>& spans);
// A private record's text with its private spans concealed, or none when no concealed
// form can be given (not private, waiting, no ranges, content changed since marking).
storage::StorageResult<std::optional<std::vector<PrivacyPreviewSegment>>> privacy_redacted_record_text(
    storage::Connection& conn, storage::RecordKind kind, const std::string& id);

// ---- the privacy model ----

// The model's answer for one text: its spans (bytes) and sorted categories.
struct PrivacyModelAnswer {
  std::vector<std::string> categories;
  std::vector<Span> spans;
};
// Why the model gave no answer: its code; `cancelled` when the request was called off.
struct PrivacyModelFailure {
  std::string code;
  bool cancelled = false;
};
// The model as privacy management reaches it: whether it is installed and may run, and one
// classification (a failure when it cannot answer). Plugged in at start-up; without it
// the model is never ready and every check answers "privacy_model_not_ready".
struct PrivacyModel {
  std::function<bool()> ready;
  std::function<std::expected<PrivacyModelAnswer, PrivacyModelFailure>(const settings::PrivacyManagementSettings&,
                                                                       std::string_view text)>
      classify;
  // Called when the background settling has nothing left: frees a model idle for long.
  std::function<void()> release_idle;
};
void set_privacy_model(PrivacyModel model);
void privacy_model_release_idle();
bool privacy_model_ready(std::string_view provider);
std::expected<PrivacyModelAnswer, PrivacyModelFailure> privacy_model_classify(
    const settings::PrivacyManagementSettings& s, std::string_view text);
// Combines the model's answer with the rules as the settings ask: only the configured
// categories; with combine_rules, the rule findings too (spans dropped when they do not
// describe every category).
PrivacyRuleEval privacy_evaluate_with_model(const settings::PrivacyManagementSettings& s, const PrivacyRuleSet& rules,
                                            std::string_view text, PrivacyModelAnswer answer);

// ---- wiring ----

// Plugs the evaluation into the store's record writes and tag changes, and starts the
// activity publisher.
void manage_privacy_management(app::AppContext& context);
Result<void> register_privacy_management_commands(commands::Dispatcher& dispatcher);

// ---- batch checks, overview and background settling ----

// The batch commands (preview, start, status, cancel, retry of model checks) and the
// overview, timeline and list of private records.
Result<void> register_privacy_batch_commands(commands::Dispatcher& dispatcher);
// Settles waiting records one a second for the life of the process; set up to start with
// the other privacy services (the start-up hook) and stopped at quit, with any batch job.
void privacy_maintenance_install(app::AppContext& context);

}  // namespace tessmark::privacy_management

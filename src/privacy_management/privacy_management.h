// Privacy management: the detectors and user rules that find private text, the privacy mark
// kept with each record, the evaluation run on every record write, the activity state, the
// concealed ("[REDACTED]") text, the rule test and the read commands. Batch jobs and the
// overview/timeline/list live in this folder too; the model itself does not.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/privacy_rules.h"
#include "storage/storage.h"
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

// ---- process-wide counters (1 at start) ----

// Unique numbers for job identifiers and mark tokens.
std::uint64_t privacy_sequence_next();
// Raised by each accepted retry of model checks; marks stored before it no longer match.
std::uint64_t privacy_model_retry_generation();
void privacy_model_retry_generation_advance();

// ---- batch checks, overview and background settling ----

// The batch commands (preview, start, status, cancel, retry of model checks) and the
// overview, timeline and list of private records.
Result<void> register_privacy_batch_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::privacy_management

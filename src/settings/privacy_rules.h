// Settings: the privacy rules. Regex rules (validation with stable error codes, compilation
// under size and nesting limits, a two-entry cache of compiled sets) and the privacy
// sub-record of the settings (fields, JSON form, checks and repairs).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/value_readers.h"
#include "support/json.h"
#include "support/result.h"

namespace re2 {
class RE2;
}

namespace tessmark::settings {

// Privacy regex rules: validation with stable error codes, compilation with
// the linear-time engine under size and nesting limits, and a two-entry cache
// of compiled sets shared by reference.

struct PrivacyRegexRule {
  std::string id;
  std::string name;
  std::string pattern;
  bool enabled = false;
  bool operator==(const PrivacyRegexRule&) const = default;
};

struct PrivacyRuleError {
  std::string id;  // the rule's id when 1 to 64 bytes long, else empty
  std::string code;
  bool operator==(const PrivacyRuleError&) const = default;
};

struct CompiledPrivacyRule {
  std::string id;
  std::string name;
  std::shared_ptr<const re2::RE2> regex;
  bool enabled = false;
};

// Immutable once built.
struct CompiledPrivacyRules {
  std::vector<CompiledPrivacyRule> custom;
  std::vector<CompiledPrivacyRule> overrides;
  std::vector<PrivacyRuleError> errors;  // custom rules' errors first
  std::vector<std::size_t> failed_custom_positions;
  std::vector<std::size_t> failed_override_positions;
  bool rejected_enabled = false;
};

inline constexpr std::size_t kMaxRuleIdBytes = 64;
inline constexpr std::size_t kMaxRuleNameChars = 80;
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxBuiltinOverrides = 5;
inline constexpr std::size_t kMaxCompiledPatternBytes = 1u << 20;
inline constexpr int kMaxPatternNesting = 128;

inline constexpr std::string_view kBuiltinRuleIds[] = {
    "builtin:private_email", "builtin:private_phone", "builtin:identity_number", "builtin:account_number",
    "builtin:secret"};

bool privacy_builtin_rule_id_known(std::string_view id);

// Validates and compiles one list (the override list when `is_override_list`).
CompiledPrivacyRules privacy_regex_rule_list_compile(const std::vector<PrivacyRegexRule>& rules, bool is_override_list);
// Both lists, without the cache.
std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_build(const std::vector<PrivacyRegexRule>& custom,
                                                                      const std::vector<PrivacyRegexRule>& overrides);
// Both lists through the process-wide two-entry cache; never fails. All
// compilations, cached or not, are serialised by one mutex.
std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_compile(const std::vector<PrivacyRegexRule>& custom,
                                                                        const std::vector<PrivacyRegexRule>& overrides);

// The privacy sub-record of the settings: its fields and JSON form, the lenient
// reader, the checks a save runs first and the repairs a load applies.
inline constexpr std::string_view kPrivacyModelProvider = "morvanta_guard";
inline constexpr std::string_view kPrivacyCategories[] = {
    "private_person", "private_phone", "private_email", "private_address", "private_date",
    "account",        "payment_card",  "ip_address",    "url",             "secret"};

struct PrivacyModelCategories {
  std::vector<std::string> morvanta_guard;
  bool operator==(const PrivacyModelCategories&) const = default;
};

struct PrivacyManagementSettings {
  std::string display_mode = "full";
  std::string screenshot_mode = "off";
  std::string clipboard_mode = "off";
  bool model_enabled = false;
  bool combine_rules = false;
  std::string model_provider = std::string(kPrivacyModelProvider);
  PrivacyModelCategories model_categories;
  std::vector<PrivacyRegexRule> custom_regex_rules;
  std::vector<PrivacyRegexRule> builtin_regex_overrides;
  bool operator==(const PrivacyManagementSettings&) const = default;
};

PrivacyModelCategories privacy_model_categories_default();
PrivacyManagementSettings privacy_management_settings_default();

ReadResult<PrivacyManagementSettings> privacy_management_settings_from_value(const Json& value);
ReadResult<PrivacyModelCategories> privacy_model_categories_from_value(const Json& value);
ReadResult<PrivacyRegexRule> privacy_regex_rule_from_value(const Json& value);
// Never fails: a value that is not an array gives an empty list, an element
// that cannot be read becomes a switched-off rule.
std::vector<PrivacyRegexRule> privacy_regex_rules_from_value_lenient(const Json& value);

Json privacy_management_settings_to_json(const PrivacyManagementSettings& settings);
Json privacy_regex_rules_to_json(const std::vector<PrivacyRegexRule>& rules);

// Empty on success, else the error code.
std::optional<std::string> privacy_model_categories_validate(const std::vector<std::string>& categories);
std::optional<std::string> privacy_management_settings_validate(const PrivacyManagementSettings& settings);
void privacy_management_settings_normalize(PrivacyManagementSettings& settings);

// On the parsed settings object, before decoding: derives a missing
// `privacy_model_proxy_enabled` from `privacy_model_proxy_url`.
void privacy_model_proxy_flag_migrate(Json& settings_object);

}  // namespace tessmark::settings

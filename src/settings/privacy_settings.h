// The privacy sub-record of the settings: its fields and JSON form, the lenient
// reader, the checks a save runs first and the repairs a load applies.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "settings/json_values.h"
#include "settings/privacy_rules.h"

namespace tessmark::settings {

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

// Privacy regex rules: validation with stable error codes, compilation with
// the linear-time engine under size and nesting limits, and a two-entry cache
// of compiled sets shared by reference.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tessmark::settings {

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

}  // namespace tessmark::settings

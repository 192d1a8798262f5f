// Privacy rule validation and compilation with RE2.
#include "settings/privacy_rules.h"
#include "settings/value_readers.h"

#include <re2/re2.h>

#include <deque>
#include <map>
#include <mutex>

#include "support/hash.h"
#include "support/json.h"

namespace tessmark::settings {
namespace {

bool starts_with_builtin(std::string_view id) { return id.starts_with("builtin:"); }

// Depth of nested groups; RE2 has no option of its own for it.
int group_nesting(std::string_view pattern) {
  // Counts open parentheses that are neither escaped nor inside a character class and keeps the
  // highest count. "(a(b))" gives 2, "(a)(b)" gives 1, and "[(](a)" also gives 1 because the first
  // parenthesis is a class member.
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;  // "[]...]" keeps a literal ]
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      // A surplus ")" leaves the depth at zero instead of making it negative; the syntax error
      // itself is left to RE2.
      --depth;
    }
  }
  return deepest;
}

// RE2 spends two thirds of max_mem on the compiled program and the rest on the lazy
// automaton's search cache: a program of at most 2 MiB and a 1 MiB cache.
constexpr int64_t kRe2MaxMem = 2097152 + 1048576;

// Compiles one pattern or gives its error code.
std::shared_ptr<const re2::RE2> compile_pattern(const std::string& pattern, std::string& code) {
  // Checked before RE2 sees the pattern, so deeper nesting does not reach its parser. 128 levels
  // still pass, 129 do not.
  if (group_nesting(pattern) > kMaxPatternNesting) {
    code = "pattern_invalid";
    return nullptr;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRe2MaxMem);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    code = re->error_code() == re2::RE2::ErrorPatternTooLarge ? "pattern_too_complex" : "pattern_invalid";
    return nullptr;
  }
  // An unanchored match on empty text finds patterns that can succeed without consuming anything,
  // such as "a*" or "x?"; "a+" passes.
  if (re2::RE2::PartialMatch("", *re)) {
    code = "pattern_matches_empty";
    return nullptr;
  }
  return re;
}

// Feeds the cache key. Whatever the compiled set depends on has to appear here, including name and
// enabled, which are copied into the compiled rules; a field left out would let a stale set be
// returned.
Json rules_json(const std::vector<PrivacyRegexRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules)
    out.push_back(Json{{"id", r.id}, {"name", r.name}, {"pattern", r.pattern}, {"enabled", r.enabled}});
  return out;
}

bool cacheable(const std::vector<PrivacyRegexRule>& custom, const std::vector<PrivacyRegexRule>& overrides) {
  // Keeps oversized input from being serialised and hashed for the key. Such lists are still
  // compiled, just not cached. 80 code points take at most 320 bytes in UTF-8, so the name limit
  // admits every name of valid length.
  if (overrides.size() > kMaxBuiltinOverrides) return false;
  for (const auto* list : {&custom, &overrides})
    for (const auto& r : *list)
      if (r.id.size() > kMaxRuleIdBytes || r.name.size() > 320 || r.pattern.size() > kMaxPatternBytes) return false;
  return true;
}

std::mutex& compile_mutex() {
  static std::mutex m;
  return m;
}

std::deque<std::pair<std::string, std::shared_ptr<const CompiledPrivacyRules>>>& compile_cache() {
  // Newest entry at the back. Has no lock of its own: privacy_regex_rules_compile holds
  // compile_mutex around each access.
  static std::deque<std::pair<std::string, std::shared_ptr<const CompiledPrivacyRules>>> cache;
  return cache;
}

}  // namespace

bool privacy_builtin_rule_id_known(std::string_view id) {
  for (auto known : kBuiltinRuleIds)
    if (known == id) return true;
  return false;
}

CompiledPrivacyRules privacy_regex_rule_list_compile(const std::vector<PrivacyRegexRule>& rules, bool is_override_list) {
  CompiledPrivacyRules out;
  // Only the first five overrides are examined. With seven, one error with an empty id covers the
  // excess, and the last two are neither compiled nor listed as failed; they can only set
  // rejected_enabled.
  std::size_t examined = rules.size();
  if (is_override_list && rules.size() > kMaxBuiltinOverrides) {
    out.errors.push_back({"", "too_many_builtin_overrides"});
    examined = kMaxBuiltinOverrides;
    for (std::size_t i = examined; i < rules.size(); ++i)
      if (rules[i].enabled) out.rejected_enabled = true;
  }
  // Counted ahead of the main loop so that every rule sharing an id is reported, the first one
  // included. Overlong ids are left out and get no duplicate_id.
  std::map<std::string, int> id_counts;
  for (std::size_t i = 0; i < examined; ++i)
    if (rules[i].id.size() <= kMaxRuleIdBytes) ++id_counts[rules[i].id];

  auto& compiled = is_override_list ? out.overrides : out.custom;
  auto& failed = is_override_list ? out.failed_override_positions : out.failed_custom_positions;
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& rule = rules[i];
    std::string error_id = (!rule.id.empty() && rule.id.size() <= kMaxRuleIdBytes) ? rule.id : "";
    // Collects all the codes that apply to a rule instead of stopping at the first. A custom rule
    // with a blank id, a blank name and a blank pattern adds three errors but one failed position.
    std::vector<std::string> codes;
    if (is_override_list) {
      if (!privacy_builtin_rule_id_known(rule.id)) codes.push_back("unknown_builtin_id");
    } else if (rule.id.size() > kMaxRuleIdBytes || is_blank(rule.id) || starts_with_builtin(rule.id)) {
      codes.push_back("invalid_id");
    }
    if (rule.id.size() <= kMaxRuleIdBytes && id_counts[rule.id] >= 2) codes.push_back("duplicate_id");
    if (!is_override_list && (count_code_points(rule.name) > kMaxRuleNameChars || is_blank(rule.name)))
      codes.push_back("invalid_name");
    std::shared_ptr<const re2::RE2> regex;
    if (rule.pattern.size() > kMaxPatternBytes) {
      codes.push_back("pattern_too_long");
    } else if (is_blank(rule.pattern)) {
      codes.push_back("pattern_empty");
    } else {
      std::string code;
      // Runs even when the id or name has already failed, so pattern errors are reported in the
      // same pass.
      regex = compile_pattern(rule.pattern, code);
      if (!regex) codes.push_back(code);
    }
    if (codes.empty()) {
      compiled.push_back({rule.id, rule.name, std::move(regex), rule.enabled});
      continue;
    }
    for (auto& code : codes) out.errors.push_back({error_id, std::move(code)});
    // The position refers to the list passed in, not to the compiled list, which skips failed
    // rules. privacy_management_settings_normalize uses it to find the rule to switch off.
    failed.push_back(i);
    if (rule.enabled) out.rejected_enabled = true;
  }
  return out;
}

std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_build(const std::vector<PrivacyRegexRule>& custom,
                                                                      const std::vector<PrivacyRegexRule>& overrides) {
  // Starts from the custom result and adds the override parts to it, which puts the custom errors
  // first.
  auto set = std::make_shared<CompiledPrivacyRules>(privacy_regex_rule_list_compile(custom, false));
  auto over = privacy_regex_rule_list_compile(overrides, true);
  set->overrides = std::move(over.overrides);
  set->errors.insert(set->errors.end(), over.errors.begin(), over.errors.end());
  set->failed_override_positions = std::move(over.failed_override_positions);
  set->rejected_enabled = set->rejected_enabled || over.rejected_enabled;
  return set;
}

std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_compile(const std::vector<PrivacyRegexRule>& custom,
                                                                        const std::vector<PrivacyRegexRule>& overrides) {
  if (custom.empty() && overrides.empty()) return std::make_shared<const CompiledPrivacyRules>();
  // Held during compilation too, so a second caller with the same cacheable rules waits and then
  // finds the finished set.
  std::lock_guard lock(compile_mutex());
  if (!cacheable(custom, overrides)) return privacy_regex_rules_build(custom, overrides);
  // The two lists stay separate arrays in the key, so moving a rule from one list to the other
  // gives a different key.
  std::string key = sha256_hex(json_compact(Json::array({rules_json(custom), rules_json(overrides)})));
  auto& cache = compile_cache();
  for (const auto& [k, set] : cache)
    if (k == key) return set;
  auto set = privacy_regex_rules_build(custom, overrides);
  // Eviction is by age of insertion, and a hit does not renew an entry: after A, B and C, A is
  // gone even if it was just used. Holders of an evicted set keep it alive through their shared
  // pointer.
  cache.emplace_back(std::move(key), set);
  while (cache.size() > 2) cache.pop_front();
  return set;
}

}  // namespace tessmark::settings

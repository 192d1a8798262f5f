// Privacy sub-record: reading, writing, save checks and load repairs.
#include "settings/privacy_rules.h"
#include "settings/value_readers.h"
#include "support/json.h"

#include <algorithm>
#include <set>

namespace tessmark::settings {
namespace {

constexpr std::string_view kStructName = "struct PrivacyManagementSettings";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

ReadResult<std::vector<std::string>> category_list(const Json& value) {
  // Tested here so that a value of another type is reported as needing a sequence, before the
  // elements are read.
  if (!value.is_array()) return std::unexpected(json_invalid_type_error(value, "a sequence"));
  return read_text_list_value(value);
}

// Reads field `index` (declaration order) of the record from `value`.
std::optional<ReadError> read_field(PrivacyManagementSettings& s, std::size_t index, const Json& value) {
  // Both readers assign only after a successful read, so a failed one leaves the field as it was.
  // An empty optional means success.
  auto text = [&](std::string& into) -> std::optional<ReadError> {
    auto v = read_text_value(value);
    if (!v) return v.error();
    into = std::move(*v);
    return std::nullopt;
  };
  auto flag = [&](bool& into) -> std::optional<ReadError> {
    auto v = read_bool_value(value);
    if (!v) return v.error();
    into = *v;
    return std::nullopt;
  };
  // The case numbers are positions in kFieldNames and also in the array form of the record. A new
  // field must take the same place in both, or values land in the wrong member.
  switch (index) {
    case 0: return text(s.display_mode);
    case 1: return text(s.screenshot_mode);
    case 2: return text(s.clipboard_mode);
    case 3: return flag(s.model_enabled);
    case 4: return flag(s.combine_rules);
    case 5: return text(s.model_provider);
    case 6: {
      auto v = privacy_model_categories_from_value(value);
      if (!v) return v.error();
      s.model_categories = std::move(*v);
      return std::nullopt;
    }
    // The rule lists cannot make the record fail: the lenient reader turns unreadable elements
    // into switched-off rules.
    case 7: s.custom_regex_rules = privacy_regex_rules_from_value_lenient(value); return std::nullopt;
    case 8: s.builtin_regex_overrides = privacy_regex_rules_from_value_lenient(value); return std::nullopt;
    default: return std::nullopt;
  }
}

// Maps object keys to the indexes of read_field, and its size is the longest array form accepted.
constexpr std::string_view kFieldNames[] = {"display_mode",   "screenshot_mode",  "clipboard_mode",
                                            "model_enabled",  "combine_rules",    "model_provider",
                                            "model_categories", "custom_regex_rules", "builtin_regex_overrides"};

}  // namespace

PrivacyModelCategories privacy_model_categories_default() {
  return {std::vector<std::string>(std::begin(kPrivacyCategories), std::end(kPrivacyCategories))};
}

// The member initialisers alone leave the category list empty, which the save check rejects. Use
// this function rather than a plain PrivacyManagementSettings to start with all categories
// selected.
PrivacyManagementSettings privacy_management_settings_default() {
  PrivacyManagementSettings s;
  s.model_categories = privacy_model_categories_default();
  return s;
}

ReadResult<PrivacyManagementSettings> privacy_management_settings_from_value(const Json& value) {
  // Reading starts from the defaults, so absent fields keep them. Unknown keys are skipped, while
  // a wrong type in a known scalar or category field fails the whole record.
  PrivacyManagementSettings s = privacy_management_settings_default();
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
        if (kFieldNames[i] != it.key()) continue;
        if (auto err = read_field(s, i, it.value())) return std::unexpected(*err);
      }
    }
    return s;
  }
  // The positional form fills fields in declaration order and may be short: ["partial", "detect"]
  // sets the first two modes and leaves the other seven fields at their defaults. Ten elements are
  // an error.
  if (value.is_array()) {
    if (value.size() > std::size(kFieldNames))
      return std::unexpected(json_invalid_length_error(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto err = read_field(s, i, value[i])) return std::unexpected(*err);
    return s;
  }
  return std::unexpected(json_invalid_type_error(value, kStructName));
}

ReadResult<PrivacyModelCategories> privacy_model_categories_from_value(const Json& value) {
  if (value.is_object()) {
    auto it = value.find(std::string(kPrivacyModelProvider));
    // A missing provider key means all categories. A key that is present with an empty list stays
    // empty here; privacy_management_settings_normalize later fills it, and the save check refuses
    // it.
    if (it == value.end()) return privacy_model_categories_default();
    auto list = category_list(*it);
    if (!list) return std::unexpected(list.error());
    return PrivacyModelCategories{std::move(*list)};
  }
  if (value.is_array()) {
    if (value.empty()) return privacy_model_categories_default();
    if (value.size() > 1) return std::unexpected(json_invalid_length_error(value.size(), "fewer elements in array"));
    auto list = category_list(value[0]);
    if (!list) return std::unexpected(list.error());
    return PrivacyModelCategories{std::move(*list)};
  }
  return std::unexpected(json_invalid_type_error(value, "struct PrivacyModelCategories"));
}

ReadResult<PrivacyRegexRule> privacy_regex_rule_from_value(const Json& value) {
  constexpr std::string_view kExpect = "struct PrivacyRegexRule";
  PrivacyRegexRule rule;
  // Positions 0 to 2 take strings and position 3 a boolean. False means the type was wrong, and
  // the caller builds the error from the value concerned.
  auto assign = [&](std::size_t i, const Json& v) -> bool {
    if (i < 3) {
      if (!v.is_string()) return false;
      (i == 0 ? rule.id : i == 1 ? rule.name : rule.pattern) = v.get<std::string>();
      return true;
    }
    if (!v.is_boolean()) return false;
    rule.enabled = v.get<bool>();
    return true;
  };
  static constexpr std::string_view kNames[] = {"id", "name", "pattern", "enabled"};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      for (std::size_t i = 0; i < 4; ++i)
        if (kNames[i] == it.key() && !assign(i, it.value())) return std::unexpected(json_invalid_type_error(it.value(), kExpect));
    // Absent keys are no error: the strings stay empty and the rule stays disabled. Whether the
    // contents are acceptable is decided later, by the rule compilation.
    return rule;
  }
  if (value.is_array()) {
    if (value.size() > 4) return std::unexpected(json_invalid_length_error(value.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!assign(i, value[i])) return std::unexpected(json_invalid_type_error(value[i], kExpect));
    return rule;
  }
  return std::unexpected(json_invalid_type_error(value, kExpect));
}

std::vector<PrivacyRegexRule> privacy_regex_rules_from_value_lenient(const Json& value) {
  std::vector<PrivacyRegexRule> out;
  if (!value.is_array()) return out;
  // Each element yields one rule, so count and order are kept even when some are damaged.
  for (const auto& element : value) {
    if (auto rule = privacy_regex_rule_from_value(element)) {
      out.push_back(std::move(*rule));
      continue;
    }
    // Keeps whichever text fields are strings. {"id": "x", "name": 5, "pattern": "a+", "enabled":
    // true} becomes id "x", an empty name, pattern "a+" and enabled false; an element that is not
    // an object becomes an empty rule. The enabled flag is deliberately not carried over, so a
    // partly read rule does not come into force.
    PrivacyRegexRule recovered;
    if (element.is_object()) {
      auto take = [&](const char* key, std::string& into) {
        auto it = element.find(key);
        if (it != element.end() && it->is_string()) into = it->get<std::string>();
      };
      take("id", recovered.id);
      take("name", recovered.name);
      take("pattern", recovered.pattern);
    }
    out.push_back(std::move(recovered));
  }
  return out;
}

// The keys must match those privacy_regex_rule_from_value accepts, or written rules would lose
// fields when read back.
Json privacy_regex_rules_to_json(const std::vector<PrivacyRegexRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules)
    out.push_back(Json{{"id", r.id}, {"name", r.name}, {"pattern", r.pattern}, {"enabled", r.enabled}});
  return out;
}

Json privacy_management_settings_to_json(const PrivacyManagementSettings& s) {
  Json categories = Json::object();
  // Nested under the provider name, the object form that privacy_model_categories_from_value looks
  // for.
  categories[std::string(kPrivacyModelProvider)] = s.model_categories.morvanta_guard;
  return Json{{"display_mode", s.display_mode},
              {"screenshot_mode", s.screenshot_mode},
              {"clipboard_mode", s.clipboard_mode},
              {"model_enabled", s.model_enabled},
              {"combine_rules", s.combine_rules},
              {"model_provider", s.model_provider},
              {"model_categories", std::move(categories)},
              {"custom_regex_rules", privacy_regex_rules_to_json(s.custom_regex_rules)},
              {"builtin_regex_overrides", privacy_regex_rules_to_json(s.builtin_regex_overrides)}};
}

std::optional<std::string> privacy_model_categories_validate(const std::vector<std::string>& categories) {
  const std::string code = "privacy_model_invalid_categories";
  // At least one and at most all ten categories. Together with the repeat check below, order is
  // free but each name may occur once.
  if (categories.empty() || categories.size() > std::size(kPrivacyCategories)) return code;
  std::set<std::string> seen;
  for (const auto& c : categories) {
    if (std::find(std::begin(kPrivacyCategories), std::end(kPrivacyCategories), c) == std::end(kPrivacyCategories))
      return code;
    if (!seen.insert(c).second) return code;
  }
  return std::nullopt;
}

std::optional<std::string> privacy_management_settings_validate(const PrivacyManagementSettings& s) {
  bool modes_ok = (s.display_mode == "partial" || s.display_mode == "full") &&
                  (s.screenshot_mode == "detect" || s.screenshot_mode == "off") &&
                  (s.clipboard_mode == "detect" || s.clipboard_mode == "off");
  // The first failing check decides the code. The rules come last, so their compilation is skipped
  // when a simpler check has already failed.
  if (!modes_ok) return "privacy_invalid_mode";
  if (s.model_provider != kPrivacyModelProvider) return "privacy_model_invalid_provider";
  if (privacy_model_categories_validate(s.model_categories.morvanta_guard)) return "privacy_model_invalid_categories";
  // Disabled rules are checked as well, so a broken pattern blocks the save even when switched
  // off. For cacheable lists the compiled set stays in the cache, where a following
  // PrivacyConfig::publish with the same rules can pick it up.
  if (!privacy_regex_rules_compile(s.custom_regex_rules, s.builtin_regex_overrides)->errors.empty())
    return "privacy_invalid_regex_rules";
  return std::nullopt;
}

void privacy_management_settings_normalize(PrivacyManagementSettings& s) {
  // 1. Categories: legacy names, canonical order, no repeats, never empty.
  auto& list = s.model_categories.morvanta_guard;
  // Each legacy name stands for two current ones, which are appended here. The old name itself
  // disappears in the rebuild below, since it is not in kPrivacyCategories.
  if (contains(list, "account_number")) {
    list.push_back("account");
    list.push_back("payment_card");
  }
  if (contains(list, "private_url")) {
    list.push_back("ip_address");
    list.push_back("url");
  }
  // Walking the canonical list instead of the stored one sorts, removes repeats and drops unknown
  // names in one go: {"url", "account", "url"} becomes {"account", "url"}. If nothing remains, all
  // ten categories are selected.
  std::vector<std::string> rebuilt;
  for (auto name : kPrivacyCategories)
    if (contains(list, name)) rebuilt.emplace_back(name);
  list = rebuilt.empty() ? privacy_model_categories_default().morvanta_guard : std::move(rebuilt);

  // 2. Modes.
  if (s.display_mode != "partial" && s.display_mode != "full") s.display_mode = "full";
  if (s.screenshot_mode != "detect" && s.screenshot_mode != "off") s.screenshot_mode = "off";
  if (s.clipboard_mode != "detect" && s.clipboard_mode != "off") s.clipboard_mode = "off";

  // 3. Provider.
  if (s.model_provider == kPrivacyModelProvider) {
    // combine_rules is kept only while the model is enabled.
    if (!s.model_enabled) s.combine_rules = false;
  } else {
    // An unknown provider is replaced, and the model is switched off with it, so the replacement
    // does not start running under a choice made for another provider.
    s.model_provider = std::string(kPrivacyModelProvider);
    s.model_enabled = false;
    s.combine_rules = false;
  }

  // 4. Overrides: built-in ids only, first per id.
  std::vector<PrivacyRegexRule> kept;
  // The insert is reached only for known ids and succeeds only the first time, so the earliest
  // override for an id wins, whatever its pattern is like. At most five can remain, which stays
  // within kMaxBuiltinOverrides.
  std::set<std::string> kept_ids;
  for (auto& o : s.builtin_regex_overrides)
    if (privacy_builtin_rule_id_known(o.id) && kept_ids.insert(o.id).second) kept.push_back(std::move(o));
  s.builtin_regex_overrides = std::move(kept);

  // 5-7. Compile, then switch off failing rules and repair custom ids.
  auto compiled = privacy_regex_rules_compile(s.custom_regex_rules, s.builtin_regex_overrides);
  // Holds the final ids of the rules already passed. With two rules both called "x", both are
  // switched off; the first keeps "x" and the second becomes "recovered-regex-1".
  std::set<std::string> taken;
  for (std::size_t i = 0; i < s.custom_regex_rules.size(); ++i) {
    auto& rule = s.custom_regex_rules[i];
    const auto& failed = compiled->failed_custom_positions;
    // Switched off rather than removed, so the rule's text is still there to be corrected. Rules
    // whose id is repaired below also stay off.
    if (std::find(failed.begin(), failed.end(), i) != failed.end()) rule.enabled = false;
    bool usable = !is_blank(rule.id) && rule.id.size() <= kMaxRuleIdBytes && !rule.id.starts_with("builtin:") &&
                  !taken.contains(rule.id);
    if (!usable) {
      std::string base = "recovered-regex-" + std::to_string(i);
      std::string id = base;
      // Adds a counter until the id is free. If rule 0 is already named "recovered-regex-1" and
      // rule 1 has a blank id, rule 1 becomes "recovered-regex-1-1".
      for (int n = 1; taken.contains(id); ++n) id = base + "-" + std::to_string(n);
      rule.id = id;
    }
    // Recorded after the repair, so a later rule that already carries a generated id is seen as a
    // repeat and renamed in turn.
    taken.insert(rule.id);
  }
  for (std::size_t pos : compiled->failed_override_positions)
    if (pos < s.builtin_regex_overrides.size()) s.builtin_regex_overrides[pos].enabled = false;
}

void privacy_model_proxy_flag_migrate(Json& object) {
  // An existing flag is kept whatever its value, so running this again changes nothing.
  if (!object.is_object() || object.contains("privacy_model_proxy_enabled")) return;
  auto it = object.find("privacy_model_proxy_url");
  // True only for a string with something other than blanks in it. A missing, null or blank URL
  // gives false.
  bool enabled = it != object.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
  object["privacy_model_proxy_enabled"] = enabled;
}

}  // namespace tessmark::settings

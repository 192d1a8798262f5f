// Privacy rules (validation codes, RE2 compilation, the shared cache), the
// privacy sub-record's reader, save checks and load repairs, and the published
// configuration with its revision.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "settings/privacy_rules.h"
#include "settings/settings_store.h"
#include "support/json.h"

namespace tessmark::settings {
namespace {

// The arguments are ordered by how often the tests vary them, while the record itself wants id,
// name, pattern, enabled. The default name is valid, so a row fails for its id or pattern unless
// it gives a name of its own.
PrivacyRegexRule rule(std::string id, std::string pattern, bool enabled = true, std::string name = "n") {
  return {std::move(id), std::move(name), std::move(pattern), enabled};
}

std::vector<std::string> codes(const CompiledPrivacyRules& set) {
  std::vector<std::string> out;
  // Joins id and code with a colon. A result that starts with the colon therefore means the error
  // carries an empty id.
  for (const auto& e : set.errors) out.push_back(e.id + ":" + e.code);
  return out;
}

TEST(PrivacyRules, EachRuleGetsItsErrorCodes) {
  struct Case {
    const char* name;
    PrivacyRegexRule rule;
    std::vector<std::string> expected;
  };
  const std::string id65(65, 'a');
  // Names are measured in characters, not bytes: 80 times a three-byte Chinese character is 240
  // bytes and passes, 81 times "n" does not. The 65-byte id is not repeated in its error, whose id
  // stays empty. RE2 refuses a{1001} while parsing, as its repeat limit is 1000, so that is an
  // invalid pattern; \pL{1000} is within that limit but grows too large when compiled and gets a
  // code of its own.
  const Case cases[] = {
      {"valid", rule("a", "\\d{4}"), {}},
      {"builtin prefix", rule("builtin:secret", "x+"), {"builtin:secret:invalid_id"}},
      {"id of 65 bytes", rule(id65, "x+"), {":invalid_id"}},
      {"blank id", rule(" \u3000", "x+"), {" \u3000:invalid_id"}},
      {"name of 80", rule("a", "x", true, std::string(80, 'n')), {}},
      {"name of 81", rule("a", "x", true, std::string(81, 'n')), {"a:invalid_name"}},
      {"name of 80 CJK", rule("a", "x", true, [] { std::string s; for (int i = 0; i < 80; ++i) s += "名"; return s; }()), {}},
      {"blank name", rule("a", "x", true, "   "), {"a:invalid_name"}},
      {"pattern 4096", rule("a", std::string(4096, 'x')), {}},
      {"pattern 4097", rule("a", std::string(4097, 'x')), {"a:pattern_too_long"}},
      {"blank pattern", rule("a", "  "), {"a:pattern_empty"}},
      {"matches empty", rule("a", "a*"), {"a:pattern_matches_empty"}},
      {"does not compile", rule("a", "("), {"a:pattern_invalid"}},
      {"look-around", rule("a", "(?=x)y"), {"a:pattern_invalid"}},
      {"back-reference", rule("a", "(x)\\1"), {"a:pattern_invalid"}},
      {"too large", rule("a", "\\pL{1000}"), {"a:pattern_too_complex"}},
      {"repeat count too large", rule("a", "a{1001}"), {"a:pattern_invalid"}},
      {"nested too deep", rule("a", std::string(129, '(') + "x" + std::string(129, ')')), {"a:pattern_invalid"}},
      {"disabled still checked", rule("a", "(", false), {"a:pattern_invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag tells the two kinds of list apart: false for custom rules, true for overrides of
    // built-in ones. The "builtin:" ids refused here are accepted with true.
    auto set = privacy_regex_rule_list_compile({c.rule}, false);
    EXPECT_EQ(codes(set), c.expected);
    EXPECT_EQ(set.custom.size(), c.expected.empty() ? 1u : 0u);
    // The flag is about rules the user relies on: a disabled rule that fails still gives its error
    // code but does not set it.
    EXPECT_EQ(set.rejected_enabled, !c.expected.empty() && c.rule.enabled);
  }
}

TEST(PrivacyRules, ListRules) {
  auto dup = privacy_regex_rule_list_compile({rule("a", "x"), rule("a", "y"), rule("b", "z")}, false);
  // Both holders of a repeated id fail, not just the later one, and the positions are those in the
  // input list. Rule b is not affected.
  EXPECT_EQ(codes(dup), (std::vector<std::string>{"a:duplicate_id", "a:duplicate_id"}));
  EXPECT_EQ(dup.failed_custom_positions, (std::vector<std::size_t>{0, 1}));

  auto over = privacy_regex_rule_list_compile({rule("builtin:secret", "x")}, true);
  EXPECT_TRUE(over.errors.empty());
  auto unknown = privacy_regex_rule_list_compile({rule("mine", "x", true, "")}, true);
  EXPECT_EQ(codes(unknown), (std::vector<std::string>{"mine:unknown_builtin_id"})) << "override names are not checked";

  std::vector<PrivacyRegexRule> six;
  for (auto id : kBuiltinRuleIds) six.push_back(rule(std::string(id), "x", false));
  // The sixth entry is enabled, has an unknown id and does not compile, yet none of that is
  // reported for it. The list as a whole gets one error with an empty id, the first five entries
  // are still taken, and the extra one shows up just in the rejected_enabled flag.
  six.push_back(rule("builtin:extra", "(", true));
  auto many = privacy_regex_rule_list_compile(six, true);
  EXPECT_EQ(codes(many), (std::vector<std::string>{":too_many_builtin_overrides"}));
  EXPECT_EQ(many.overrides.size(), 5u);
  EXPECT_TRUE(many.failed_override_positions.empty());
  EXPECT_TRUE(many.rejected_enabled);

  auto both = privacy_regex_rules_build({rule("c", "(")}, {rule("x", "y")});
  // The two lists are checked separately and their errors joined, custom rules first.
  EXPECT_EQ(codes(*both), (std::vector<std::string>{"c:pattern_invalid", "x:unknown_builtin_id"}));
  // The compiled expression searches inside the text: "1234" is found although "card " stands
  // before it.
  EXPECT_TRUE(re2::RE2::PartialMatch("card 1234", *privacy_regex_rule_list_compile({rule("a", "\\d{4}")}, false).custom[0].regex));
}

TEST(PrivacyRules, CompiledSetsAreSharedAndTheCacheKeepsTwo) {
  auto empty = privacy_regex_rules_compile({}, {});
  EXPECT_TRUE(empty->errors.empty() && empty->custom.empty());
  // One-rule lists that differ in their id alone are enough to count as different sets.
  const std::vector<PrivacyRegexRule> a{rule("a", "x")}, b{rule("b", "x")}, c{rule("c", "x")};
  auto first = privacy_regex_rules_compile(a, {});
  EXPECT_EQ(privacy_regex_rules_compile(a, {}), first) << "same lists, same shared set";
  auto second = privacy_regex_rules_compile(b, {});
  EXPECT_EQ(privacy_regex_rules_compile(a, {}), first) << "a hit does not reorder";
  privacy_regex_rules_compile(c, {});  // evicts the oldest: a
  // This shows which set was dropped. With a and b held, c pushes out a because the earlier hit
  // did not renew it; had it done so, b would have gone and this would be the old pointer. As
  // first is still held, a newly built set cannot happen to get the same address.
  EXPECT_NE(privacy_regex_rules_compile(a, {}), first);
  EXPECT_EQ(first->custom.size(), 1u) << "a holder keeps its set after eviction";
}

TEST(PrivacySettings, ReaderIsLenientWhereItMustBe) {
  // Unwraps without a check, so each text used below must be valid JSON.
  auto j = [](const char* t) { return *json_parse(t); };
  for (const char* v : {"{}", "[]", R"({"unknown": 1})"})
    EXPECT_EQ(*privacy_management_settings_from_value(j(v)), privacy_management_settings_default()) << v;
  EXPECT_EQ(privacy_management_settings_from_value(j("null")).error(),
            "invalid type: null, expected struct PrivacyManagementSettings");
  EXPECT_EQ(privacy_management_settings_from_value(j(R"({"display_mode": 3})")).error(),
            "invalid type: integer `3`, expected a string");
  // A member that is present as null is not the same as an absent one: for the switch and the
  // categories it is an error, whereas the rule lists below take it as empty.
  EXPECT_FALSE(privacy_management_settings_from_value(j(R"({"model_enabled": null})")));
  EXPECT_FALSE(privacy_management_settings_from_value(j(R"({"model_categories": null})")));
  // The length is checked before the entries; otherwise the number 1 in the first place, where a
  // text belongs, would be reported instead.
  EXPECT_EQ(privacy_management_settings_from_value(j("[1,2,3,4,5,6,7,8,9,10]")).error(),
            "invalid length 10, expected fewer elements in array");
  // The array form is read by position, and places that are not filled take their defaults.
  auto two = privacy_management_settings_from_value(j(R"(["partial", "detect"])"));
  EXPECT_EQ(two->screenshot_mode, "detect");
  EXPECT_EQ(two->clipboard_mode, "off");
  // A list that is given but empty stays empty and is not filled with the default categories; the
  // save check is what refuses it.
  EXPECT_TRUE(privacy_management_settings_from_value(j(R"({"model_categories": {"morvanta_guard": []}})"))
                  ->model_categories.morvanta_guard.empty());
  auto rules = privacy_management_settings_from_value(
      j(R"({"custom_regex_rules": [{"id": 5, "name": "n", "pattern": "p", "enabled": true}, "stray", {"id": "x", "name": "n", "pattern": "p"}],
           "builtin_regex_overrides": null})"));
  ASSERT_TRUE(rules);
  // Bad entries are not dropped, so positions stay the same. The id 5 becomes an empty text and
  // the rule is switched off although the file says true; the stray text becomes a blank rule; a
  // rule without the enabled member counts as off.
  EXPECT_EQ(rules->custom_regex_rules,
            (std::vector<PrivacyRegexRule>{{"", "n", "p", false}, {"", "", "", false}, {"x", "n", "p", false}}));
  EXPECT_TRUE(rules->builtin_regex_overrides.empty());
  EXPECT_TRUE(privacy_management_settings_from_value(j(R"({"custom_regex_rules": "text"})"))->custom_regex_rules.empty());
}

TEST(PrivacySettings, LoadNormalisationRepairsEveryBadValue) {
  PrivacyManagementSettings s = privacy_management_settings_default();
  s.display_mode = "odd";
  s.screenshot_mode = "on";
  s.model_provider = "other";
  s.model_enabled = true;
  s.combine_rules = true;
  s.model_categories.morvanta_guard = {"secret", "account_number", "secret", "unknown"};
  s.builtin_regex_overrides = {rule("builtin:secret", "x"), rule("builtin:secret", "y"), rule("mine", "z")};
  s.custom_regex_rules = {rule("dup", "x"), rule("dup", "y"), rule("  ", "z"), rule("recovered-regex-3", "w"),
                          rule("", "(")};
  // Loading repairs in place where saving would refuse, so a damaged record still gives usable
  // settings.
  privacy_management_settings_normalize(s);
  EXPECT_EQ(s.display_mode, "full");
  EXPECT_EQ(s.screenshot_mode, "off");
  EXPECT_EQ(s.model_provider, "morvanta_guard");
  EXPECT_FALSE(s.model_enabled);
  EXPECT_FALSE(s.combine_rules);
  // The older name account_number turns into two categories, account and payment_card. The
  // repeated and the unknown name go, and secret ends up last although it was first, so the input
  // order is not kept.
  EXPECT_EQ(s.model_categories.morvanta_guard, (std::vector<std::string>{"account", "payment_card", "secret"}));
  // Of two overrides for one built-in id the first stays; the one with an id that is not built in
  // is dropped.
  ASSERT_EQ(s.builtin_regex_overrides.size(), 1u);
  EXPECT_EQ(s.builtin_regex_overrides[0].pattern, "x");
  std::vector<std::string> ids;
  std::vector<bool> enabled;
  for (const auto& r : s.custom_regex_rules) {
    ids.push_back(r.id);
    enabled.push_back(r.enabled);
  }
  // A blank id, or a repeat of an earlier one, is replaced by a name built from the zero-based
  // position: the second dup is at 1, the blank one at 2, the empty one at 4. The rule at 3
  // already has such a name and keeps it.
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "recovered-regex-1", "recovered-regex-2", "recovered-regex-3",
                                           "recovered-regex-4"}));
  // Rules that fail the checks are kept but switched off. That includes the first dup, which keeps
  // its id, since both holders of a repeated id count as faulty.
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, false}));

  PrivacyManagementSettings clash = privacy_management_settings_default();
  clash.custom_regex_rules = {rule("recovered-regex-2", "x"), rule("ok", "y"), rule("", "z")};
  clash.model_categories.morvanta_guard = {"nothing"};
  clash.combine_rules = true;
  privacy_management_settings_normalize(clash);
  // Position 2 would give recovered-regex-2, which the first rule already uses, so a further
  // number is added to keep the ids unique.
  EXPECT_EQ(clash.custom_regex_rules[2].id, "recovered-regex-2-1");
  EXPECT_EQ(clash.model_categories, privacy_model_categories_default());
  EXPECT_FALSE(clash.combine_rules);
}

TEST(PrivacySettings, SaveChecksRefuseInOrderWithTheirCodes) {
  // Starts from valid defaults and applies one change, so the code that comes back belongs to that
  // change.
  auto with = [](auto change) {
    PrivacyManagementSettings s = privacy_management_settings_default();
    change(s);
    return privacy_management_settings_validate(s).value_or("<ok>");
  };
  EXPECT_EQ(with([](auto&) {}), "<ok>");
  EXPECT_EQ(with([](auto& s) { s.display_mode = "hidden"; }), "privacy_invalid_mode");
  // Mode names are compared with their case: "detect" is a mode, "Detect" is not.
  EXPECT_EQ(with([](auto& s) { s.clipboard_mode = "Detect"; }), "privacy_invalid_mode");
  // Provider and categories are both wrong here, and the provider's code comes back, which fixes
  // the order of the two checks.
  EXPECT_EQ(with([](auto& s) { s.model_provider = "x"; s.model_categories.morvanta_guard.clear(); }),
            "privacy_model_invalid_provider");
  EXPECT_EQ(with([](auto& s) { s.model_categories.morvanta_guard.clear(); }), "privacy_model_invalid_categories");
  EXPECT_EQ(with([](auto& s) { s.model_categories.morvanta_guard.push_back("secret"); }),
            "privacy_model_invalid_categories");
  // A repeated category is refused on save, where loading just drops the repeat.
  EXPECT_EQ(with([](auto& s) { s.model_categories.morvanta_guard = {"url", "url"}; }),
            "privacy_model_invalid_categories");
  // A rule that is switched off still blocks the save when it does not compile; loading would keep
  // it, switched off.
  EXPECT_EQ(with([](auto& s) { s.custom_regex_rules = {rule("a", "(", false)}; }), "privacy_invalid_regex_rules");
}

TEST(PublishedPrivacyConfig, RevisionGrowsOnlyOnChangeAndTheWorkerStopsWhenTheModelGoes) {
  PrivacyConfig config;
  auto snap = config.snapshot();
  EXPECT_EQ(snap.settings, privacy_management_settings_default());
  EXPECT_TRUE(snap.rules->custom.empty());

  int stops = 0;
  // The callback refers to a local counter, so it must not be called after this test has ended; it
  // is taken out again further down.
  config.set_worker_stopper([&] { ++stops; });
  // The later checks count from this value, so they do not depend on the number a new
  // configuration starts with.
  const auto rev0 = config.revision();
  config.publish(privacy_management_settings_default());
  EXPECT_EQ(config.revision(), rev0) << "equal settings change nothing";

  PrivacyManagementSettings on = privacy_management_settings_default();
  on.model_enabled = true;
  config.publish(on);
  EXPECT_EQ(config.revision(), rev0 + 1);
  EXPECT_EQ(stops, 0) << "switching the model on stops nothing";

  PrivacyManagementSettings rules = on;
  rules.custom_regex_rules = {rule("card", "\\d{16}")};
  config.publish(rules);
  EXPECT_EQ(config.revision(), rev0 + 2);
  EXPECT_EQ(stops, 0);
  // The snapshot carries the compiled form of the rules just published, so a reader need not
  // compile them itself.
  EXPECT_EQ(config.snapshot().rules->custom.size(), 1u);
  EXPECT_EQ(config.published_revision().revision, rev0 + 2);

  const auto generation = config.worker_stop_generation();
  PrivacyManagementSettings off = rules;
  off.model_enabled = false;
  // Going from enabled to disabled is what stops the worker. The two publishes before this one
  // also changed the settings, but left the model on and stopped nothing.
  config.publish(off);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(config.worker_stop_generation(), generation + 1);
  config.set_worker_stopper(nullptr);
  config.stop_worker();
  EXPECT_EQ(config.worker_stop_generation(), generation + 2) << "a stop with no worker only counts";
}

}  // namespace
}  // namespace tessmark::settings

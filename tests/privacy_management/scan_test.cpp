// The text scan: each built-in detector against real formats and their near misses, the
// user's overrides and custom rules, and the hit cap.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "privacy_management/privacy_management.h"
#include "settings/privacy_rules.h"

namespace tessmark::privacy_management {
namespace {

using Hit = std::pair<std::string, std::string>;  // category, the text it covers

std::vector<Hit> hits_of(std::string_view text, const PrivacyScanResult& result) {
  std::vector<Hit> out;
  for (const auto& h : result.hits) out.emplace_back(h.category, std::string(text.substr(h.start, h.end - h.start)));
  return out;
}

std::vector<Hit> scan(std::string_view text) {
  static const PrivacyRuleSet none;
  return hits_of(text, privacy_regex_scan(none, text));
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Hit> expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.text), c.expected);
  }
}

TEST(PrivacyScan, PhoneNumbers) {
  run_cases({
      {"mobile", "call 13812345678 now", {{"private_phone", "13812345678"}}},
      {"grouped 3-4-4 before a full stop", "call 138 1234 5678.", {{"private_phone", "138 1234 5678"}}},
      {"dashed", "tel:139-0000-1111", {{"private_phone", "139-0000-1111"}}},
      {"+86 gives the mobile and the international hit",
       "电话 +86 138 1234 5678",
       {{"private_phone", "+86 138 1234 5678"}, {"private_phone", "+86 138 1234 5678"}}},
      {"international", "London +44 20 7946 0958", {{"private_phone", "+44 20 7946 0958"}}},
      {"second digit 2 is no mobile", "12812345678", {}},
      {"ten digits", "1381234567", {}},
      {"eight digits", "12345678", {}},
      {"short international", "+1234567", {}},
      {"international of 17 characters", "+1234567890123456", {}},
      {"a date run into the number is one piece", "2024-01-02 13812345678", {}},
  });
}

TEST(PrivacyScan, EmailAddresses) {
  run_cases({
      {"plain", "mail alice.smith+tag@example.co.uk.", {{"private_email", "alice.smith+tag@example.co.uk"}}},
      {"between Chinese characters", "联系alice@example.com谢谢", {{"private_email", "alice@example.com"}}},
      {"in angle brackets", "Bob <bob@mail.example.org>", {{"private_email", "bob@mail.example.org"}}},
      {"local part of 64 bytes", std::string(64, 'a') + "@example.com",
       {{"private_email", std::string(64, 'a') + "@example.com"}}},
      {"local part of 65 bytes", std::string(65, 'a') + "@example.com", {}},
      {"single-label domain", "root@localhost", {}},
      {"digit in the last label", "user@example.c0m", {}},
      {"one-letter last label", "user@example.c", {}},
      {"empty label", "user@example..com", {}},
      {"no local part", "@example.com", {}},
  });
}

TEST(PrivacyScan, IdentityNumbers) {
  run_cases({
      {"valid with X", "身份证 11010519491231002X", {{"identity_number", "11010519491231002X"}}},
      {"lower-case x", "11010519491231002x", {{"identity_number", "11010519491231002x"}}},
      {"leap day 2000", "110105200002291235", {{"identity_number", "110105200002291235"}}},
      {"first day of 1900", "110105190001011231", {{"identity_number", "110105190001011231"}}},
      {"check character off by one", "110105200002291236", {}},
      {"30 February", "110105199902301237", {}},
      {"29 February 2100", "110105210002291234", {}},
      {"year 1899", "110105189912311237", {}},
      {"leading zero", "010105194912310021", {}},
  });
}

TEST(PrivacyScan, BankCardsByLuhn) {
  run_cases({
      {"16 digits in groups of four", "card 4111 1111 1111 1111", {{"account_number", "4111 1111 1111 1111"}}},
      {"dashed", "5500-0000-0000-0004", {{"account_number", "5500-0000-0000-0004"}}},
      {"19 digits", "6011000990139424000", {}},
      {"last digit changed by one", "4111 1111 1111 1112", {}},
      {"thirteen equal digits", "0000000000000", {}},
      {"twelve digits", "411111111111", {}},
      {"twenty digits", "41111111111111111113", {}},
  });
}

TEST(PrivacyScan, PrivateKeysAndApiKeys) {
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----";
  const std::string open = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk";
  run_cases({
      {"RSA block", "key:\n" + rsa + "\nend", {{"secret", rsa}}},
      {"block without end marker runs to the end", "x " + open, {{"secret", open}}},
      {"public key", "-----BEGIN PUBLIC KEY-----\nMFww\n-----END PUBLIC KEY-----", {}},
      {"OpenAI-style key of 24", "sk-" + std::string(21, 'A'), {{"secret", "sk-" + std::string(21, 'A')}}},
      {"OpenAI-style key of 23", "sk-" + std::string(20, 'A'), {}},
      {"GitHub classic token", "ghp_" + std::string(20, 'b'), {{"secret", "ghp_" + std::string(20, 'b')}}},
      {"GitHub fine-grained token", "github_pat_" + std::string(13, '1'), {{"secret", "github_pat_" + std::string(13, '1')}}},
      {"Slack bot token", "(xoxb-" + std::string(19, '2') + ")", {{"secret", "xoxb-" + std::string(19, '2')}}},
      {"AWS access key id", "AKIAIOSFODNN7EXAMPLE", {{"secret", "AKIAIOSFODNN7EXAMPLE"}}},
      {"AWS id one short", "AKIAIOSFODNN7EXAMPL", {}},
      {"AWS id with a dash", "AKIAIOSFODNN7-XAMPLE", {}},
  });
}

TEST(PrivacyScan, KeyValueSecrets) {
  run_cases({
      {"value only", "password: hunter22", {{"secret", "hunter22"}}},
      {"quotes and semicolon dropped", "pwd='hunter22';", {{"secret", "hunter22"}}},
      {"fullwidth colon and Chinese key", "密码：secret99", {{"secret", "secret99"}}},
      {"CRLF line", "API_KEY = abcdef123\r\nnext", {{"secret", "abcdef123"}}},
      {"five bytes", "password: abcde", {}},
      {"placeholder", "password: example", {}},
      {"two-word key", "my password: hunter22", {}},
      {"apikey without separator", "apikey=abcdefgh", {}},
      {"only the first separator counts", "token: password=longvalue1", {}},
  });
}

PrivacyRegexRule rule(std::string id, std::string pattern, bool enabled = true) {
  return {std::move(id), "rule " + id, std::move(pattern), enabled};
}

TEST(PrivacyScan, OverridesReplaceOrSwitchOffBuiltIns) {
  const std::string text = "alice@example.com, xxx; 13812345678";
  struct OverrideCase {
    const char* name;
    std::vector<PrivacyRegexRule> overrides;
    std::vector<Hit> expected;
    std::vector<std::string> matched;
  };
  const OverrideCase cases[] = {
      {"none", {}, {{"private_email", "alice@example.com"}, {"private_phone", "13812345678"}},
       {"builtin:private_email", "builtin:private_phone"}},
      {"disabled e-mail override", {rule("builtin:private_email", "@", false)},
       {{"private_phone", "13812345678"}}, {"builtin:private_phone"}},
      {"enabled override replaces the detector", {rule("builtin:private_email", "x+")},
       {{"private_phone", "13812345678"}, {"private_email", "x"}, {"private_email", "xxx"}},
       {"builtin:private_email", "builtin:private_phone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = settings::privacy_regex_rules_build({}, c.overrides);
    ASSERT_TRUE(set->errors.empty());
    auto result = privacy_regex_scan(*set, text);
    EXPECT_EQ(hits_of(text, result), c.expected);
    EXPECT_EQ(result.matched_rule_ids, c.matched);
  }
}

TEST(PrivacyScan, CustomRules) {
  auto set = settings::privacy_regex_rules_build(
      {rule("order", "ORD-[0-9]{4}"), rule("boundary", "\\b"), rule("off", "hi", false)}, {});
  ASSERT_TRUE(set->errors.empty());

  auto orders = privacy_regex_scan(*set, "ORD-1234 and ORD-5678");
  EXPECT_EQ(hits_of("ORD-1234 and ORD-5678", orders),
            (std::vector<Hit>{{"custom_regex", "ORD-1234"}, {"custom_regex", "ORD-5678"}}));
  EXPECT_EQ(orders.categories, std::vector<std::string>{"custom_regex"});
  EXPECT_EQ(orders.matched_rule_ids, (std::vector<std::string>{"order", "boundary"}));

  // The boundary rule matches only empty strings: matched, yet no hit and no category.
  auto word = privacy_regex_scan(*set, "hi");
  EXPECT_TRUE(word.hits.empty());
  EXPECT_TRUE(word.categories.empty());
  EXPECT_EQ(word.matched_rule_ids, std::vector<std::string>{"boundary"});
}

TEST(PrivacyScan, CustomRuleOfNestedRepeatsStaysLinear) {
  // A backtracking engine takes exponential time here; this one answers at once.
  auto set = settings::privacy_regex_rules_build({rule("nested", "(a+)+$")}, {});
  ASSERT_TRUE(set->errors.empty());
  const std::string text = std::string(kMaxScannedTextBytes - 1, 'a') + "!";
  auto result = privacy_regex_scan(*set, text);
  EXPECT_TRUE(result.matched_rule_ids.empty());
  auto matching = privacy_regex_scan(*set, std::string(kMaxScannedTextBytes, 'a'));
  EXPECT_EQ(matching.matched_rule_ids, std::vector<std::string>{"nested"});
  EXPECT_EQ(matching.hits.size(), 1u);
}

TEST(PrivacyScan, HitCapEmptiesTheListButKeepsCategories) {
  auto addresses = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "u" + std::to_string(i) + "@example.com ";
    return text;
  };
  static const PrivacyRuleSet none;
  auto at_cap = privacy_regex_scan(none, addresses(kMaxHits));
  EXPECT_EQ(at_cap.hits.size(), kMaxHits);
  auto over = privacy_regex_scan(none, addresses(kMaxHits + 1));
  EXPECT_TRUE(over.hits.empty());
  EXPECT_EQ(over.categories, std::vector<std::string>{"private_email"});
  EXPECT_EQ(over.matched_rule_ids, std::vector<std::string>{"builtin:private_email"});
}

}  // namespace
}  // namespace tessmark::privacy_management

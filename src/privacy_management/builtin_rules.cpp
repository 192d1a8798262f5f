// The five built-in rules as the user sees them. What runs are the hand-written detectors of
// scan.cpp; these patterns describe them and are what an override replaces.
#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {

const std::vector<PrivacyRegexRule>& privacy_builtin_rules() {
  static const std::vector<PrivacyRegexRule> rules = {
      {"builtin:private_email", "private_email",
       R"((?i)[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9][a-z0-9.-]*\.[a-z]{2,})", true},
      {"builtin:private_phone", "private_phone",
       R"((?:\+86[ -]?)?1[3-9][0-9](?:[ -]?[0-9]){8}|\+[1-9][0-9](?:[ -]?[0-9]){6,13})", true},
      {"builtin:identity_number", "identity_number",
       R"([1-9][0-9]{5}(?:19|20|21)[0-9]{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9]{3}[0-9Xx])", true},
      {"builtin:account_number", "account_number", R"((?:[0-9][ -]?){12,18}[0-9])", true},
      {"builtin:secret", "secret",
       R"((?m)-----BEGIN (?:PRIVATE KEY|RSA PRIVATE KEY|OPENSSH PRIVATE KEY)-----|sk-[A-Za-z0-9_-]{17,})"
       R"(|ghp_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{13,}|xox[bp]-[A-Za-z0-9-]{19,}|AKIA[A-Z0-9]{16})"
       R"(|(?i:password|passwd|pwd|api[_ -]?key|access_token|secret|密码|口令|密钥)\s*[:=：]\s*\S[^\n]{5,})",
       true},
  };
  return rules;
}

}  // namespace tessmark::privacy_management

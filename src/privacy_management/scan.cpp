// The text scan: four hand-written detectors (key-value secrets, tokens, PEM keys, numbers)
// in single passes, then the user's overrides and custom rules with the linear-time engine.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "privacy_management/privacy_management.h"
#include "privacy_management/scan_internal.h"
#include "support/text.h"

namespace tessmark::privacy_management {

namespace {

// Finds private text and reports it as byte ranges with categories and matched rule ids.
// privacy_regex_scan runs the built-in detectors over the whole text, and they append to one
// shared hit list. Overrides then replace the hits of their category, the built-in rule ids are
// derived from what is left, and custom rules are added last. That order matters: an override has
// to see the detectors' hits to remove them. The list may grow to one past the permitted size,
// which is how the end of the scan recognises an overflow.
constexpr std::size_t kHitLimit = kMaxHits + 1;  // one more than a result may carry
constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A";  // U+FF1A

// The code point starting at `pos` and its length; an invalid byte is itself, length 1.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the length and the mask below keeps its payload bits. For E5 AF 86 the
  // length is 3, the payload starts as 5, becomes 0x16F with the second byte and 0x5BC6 with the
  // third. Callers must pass a position inside the text.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > text.size()) return {b, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs an end above 0. It steps back over at most three continuation bytes, the most a UTF-8
  // character has, so malformed input cannot send it further.
  std::size_t p = end - 1;
  while (p > 0 && end - p < 4 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

struct Range {
  std::size_t start = 0, end = 0;
  std::string_view of(std::string_view text) const { return text.substr(start, end - start); }
};

// Trims whole code points, since Unicode white space such as U+3000 takes several bytes. The
// checks against the other end keep a character that straddles the range from being cut.
Range trim_white(std::string_view text, Range r) {
  while (r.start < r.end) {
    auto [cp, len] = code_point_at(text, r.start);
    if (!is_unicode_white_space(cp) || r.start + len > r.end) break;
    r.start += len;
  }
  while (r.end > r.start) {
    std::size_t p = previous_start(text, r.end);
    if (p < r.start) break;
    auto [cp, len] = code_point_at(text, p);
    if (p + len != r.end || !is_unicode_white_space(cp)) break;
    r.end = p;
  }
  return r;
}

// Compares single bytes, so the set must stay ASCII; part of a multibyte character in it could
// leave a range ending inside a character.
Range trim_bytes(std::string_view text, Range r, std::string_view set) {
  while (r.start < r.end && set.find(text[r.start]) != std::string_view::npos) ++r.start;
  while (r.end > r.start && set.find(text[r.end - 1]) != std::string_view::npos) --r.end;
  return r;
}

void push_hit(std::vector<Span>& hits, std::string_view category, Range r) {
  hits.push_back(Span{std::string(category), r.start, r.end});
}

// ---- key-value secrets ----

constexpr std::string_view kSecretKeys[] = {"password", "passwd", "pwd",    "api_key", "api-key", "api key",
                                            "access_token", "secret", "密码", "口令", "密钥"};
constexpr std::string_view kPlaceholderValues[] = {"your_password", "placeholder", "example"};

// Works line by line and splits at the first colon, equals sign or fullwidth colon. The trimmed,
// lowercased key must equal a listed key in full. For pwd = "abc123"; the separator is at 4, the
// key shrinks to 0 to 3 and the value to 7 to 13, so only the six bytes inside the quotes become a
// hit.
void scan_key_values(std::string_view text, std::vector<Span>& hits) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line_end > line_start && text[line_end - 1] == '\r') --line_end;
    std::string_view line = text.substr(line_start, line_end - line_start);
    std::size_t sep = std::string_view::npos, sep_len = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ':' || line[i] == '=') {
        sep = i, sep_len = 1;
        break;
      }
      if (line.substr(i).starts_with(kFullwidthColon)) {
        sep = i, sep_len = kFullwidthColon.size();
        break;
      }
    }
    if (sep != std::string_view::npos) {
      Range key = trim_bytes(text, trim_white(text, {line_start, line_start + sep}), "\"'");
      std::string key_text = ascii_lower(key.of(text));
      bool known = std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key_text) != std::end(kSecretKeys);
      if (!key_text.empty() && known) {
        Range value = trim_bytes(text, trim_white(text, {line_start + sep + sep_len, line_end}), "\"',;");
        auto v = value.of(text);
        bool placeholder =
            std::find(std::begin(kPlaceholderValues), std::end(kPlaceholderValues), v) != std::end(kPlaceholderValues);
        // The minimum of 6 counts bytes, not characters: two three-byte characters already reach
        // it. Placeholders are compared whole and with their case.
        if (v.size() >= 6 && !placeholder) push_hit(hits, kCategorySecret, value);
      }
    }
    line_start = next;
  }
}

// ---- tokens: e-mail addresses and token-shaped secrets ----

bool is_token_break(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case '"': case '\'': case '(': case ')':
    case ',': case ':': case ';': case '<': case '=': case '>':
      return true;
    default:
      return false;
  }
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_email(std::string_view token) {
  std::size_t at = token.find('@');
  if (at == std::string_view::npos || at < 1 || at > 64) return false;
  for (char c : token.substr(0, at))
    if (!ascii_alnum(c) && std::string_view("%+-._").find(c) == std::string_view::npos) return false;
  std::string_view domain = token.substr(at + 1);
  std::size_t labels = 0;
  std::string_view last;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label)
      if (!ascii_alnum(c) && c != '-') return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && last.size() >= 2 && std::all_of(last.begin(), last.end(), ascii_alpha);
}

bool is_token_secret(std::string_view token) {
  std::size_t n = token.size();
  if (n < 3) return false;
  // The length of 24 includes the prefix, so that short words which merely start like a token are
  // not reported.
  for (std::string_view prefix : {"sk-", "ghp_", "github_pat_", "xoxb-", "xoxp-"})
    if (token.starts_with(prefix) && n >= 24) return true;
  return token.starts_with("AKIA") && n == 20 && std::all_of(token.begin(), token.end(), ascii_alnum);
}

void scan_tokens(std::string_view text, std::vector<Span>& hits) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_token_break(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_token_break(static_cast<unsigned char>(text[i]))) ++i;
    Range token = trim_bytes(text, {start, i}, "!.?[]{}");
    // A token made only of trimmed punctuation ends up empty. Skipping it cannot stall the loop,
    // because i already stands past the token.
    if (token.start == token.end) continue;
    if (is_email(token.of(text))) push_hit(hits, kCategoryPrivateEmail, token);
    if (is_token_secret(token.of(text))) push_hit(hits, kCategorySecret, token);
  }
}

// ---- PEM private keys ----

void scan_pem_blocks(std::string_view text, std::vector<Span>& hits) {
  // The labels cannot find each other's blocks, since each marker has its label directly after
  // BEGIN. A block without a closing line is taken to run to the end of the text, so a key that
  // was cut off is still covered.
  for (std::string_view label : {"PRIVATE KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY"}) {
    std::string begin = "-----BEGIN " + std::string(label) + "-----";
    std::string end = "-----END " + std::string(label) + "-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + begin.size())) {
      std::size_t closing = text.find(end, at);
      std::size_t block_end = closing == std::string_view::npos ? text.size() : closing + end.size();
      push_hit(hits, kCategorySecret, {at, block_end});
    }
  }
}

// ---- numbers ----

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts 11 digits, or +86 followed by 11 digits, which makes 14 characters. The length tests
// must come before the indexing below.
bool is_mainland_mobile(std::string_view norm) {
  std::string_view national;
  if (norm.starts_with("+86")) {
    if (norm.size() != 14) return false;
    national = norm.substr(3);
  } else {
    if (norm.size() != 11) return false;
    national = norm;
  }
  return national[0] == '1' && national[1] >= '3' && national[1] <= '9' && all_digits(national.substr(1));
}

bool real_date(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Century years are leap years only when divisible by 400: 29 February is real in 2000 but not
  // in 1900.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days;
}

int number_at(std::string_view s, std::size_t pos, std::size_t len) {
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Expects 17 digits not starting with 0, a real birth date at positions 6 to 13, and a matching
// check character. The digits are verified first because number_at converts characters without
// checking them.
bool is_identity_number(std::string_view norm) {
  if (norm.size() != 18 || !all_digits(norm.substr(0, 17)) || norm[0] == '0') return false;
  int year = number_at(norm, 6, 4);
  if (year < 1900 || year > 2100 || !real_date(year, number_at(norm, 10, 2), number_at(norm, 12, 2))) return false;
  static constexpr int kWeights[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (std::size_t i = 0; i < 17; ++i) sum += (norm[i] - '0') * kWeights[i];
  char check = norm[17] == 'x' ? 'X' : norm[17];
  // The weighted sum modulo 11 indexes the table of check characters: remainder 0 calls for 1,
  // remainder 2 for X. A lowercase x is accepted as well.
  return std::string_view("10X98765432")[sum % 11] == check;
}

// Counting from the right, every second digit is doubled, and 9 is taken off when the result
// exceeds 9. For 75 that is 5 plus 14 - 9 = 5, in total 10, which passes; 79 gives 9 + 5 = 14 and
// fails.
bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

bool is_account_number(std::string_view norm) {
  if (norm.size() < 13 || norm.size() > 19 || !all_digits(norm)) return false;
  // A run of one repeated digit can pass the checksum, as sixteen zeros do with a sum of 0, so
  // such filler is refused first.
  if (std::all_of(norm.begin(), norm.end(), [&](char c) { return c == norm[0]; })) return false;
  return passes_luhn(norm);
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == 'X' || c == 'x'; }

// The tests run on a copy without spaces and hyphens, while the hit keeps the original offsets so
// that the separators are covered too. The tests do not exclude one another: one piece can be
// reported under several categories.
void check_number_piece(std::string_view text, Range piece, std::vector<Span>& hits) {
  std::string norm;
  for (char c : piece.of(text))
    if (c != ' ' && c != '-') norm.push_back(c);
  Range hit = trim_white(text, piece);
  if (is_mainland_mobile(norm)) push_hit(hits, kCategoryPrivatePhone, hit);
  if (norm.starts_with("+")) {
    if (norm.size() < 9) return;
    // With the plus sign counted, lengths 9 to 16 mean 8 to 15 digits.
    if (norm.size() <= 16 && all_digits(std::string_view(norm).substr(1))) push_hit(hits, kCategoryPrivatePhone, hit);
  }
  if (is_identity_number(norm)) push_hit(hits, kCategoryIdentityNumber, hit);
  if (is_account_number(norm)) push_hit(hits, kCategoryAccountNumber, hit);
}

// Takes the longest runs of number characters and checks each as one piece, never splitting it at
// a space or hyphen.
void scan_numbers(std::string_view text, std::vector<Span>& hits) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_number_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_number_char(text[i])) ++i;
    if (i > start) check_number_piece(text, {start, i}, hits);
  }
}

}  // namespace

// Calls each for successive non-overlapping matches, empty ones included, up to the limit. The
// pattern a* on ba reports 0 to 0, 1 to 2 and 2 to 2, then stops at the end of the text.
void privacy_pattern_matches(const re2::RE2& pattern, std::string_view text, std::size_t limit,
                             const std::function<void(std::size_t, std::size_t)>& each) {
  std::size_t pos = 0, found = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (found < limit && pos <= text.size()) {
    // Searching the full input from pos, instead of a shortened view, lets anchors and word
    // boundaries see the text before pos.
    if (!pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    // The match points into the same bytes as text, so subtracting the pointers gives its offset.
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    ++found;
    each(start, end);
    if (end > start) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      pos = end + code_point_at(text, end).second;  // past an empty match by one character
    }
  }
}

PrivacyScanResult privacy_regex_scan(const PrivacyRuleSet& rules, std::string_view text) {
  PrivacyScanResult out;
  auto& hits = out.hits;
  scan_key_values(text, hits);
  scan_tokens(text, hits);
  scan_pem_blocks(text, hits);
  scan_numbers(text, hits);

  for (const auto& rule : rules.overrides) {
    std::string_view category = std::string_view(rule.id).substr(std::string_view("builtin:").size());
    // An override takes over its whole category, so earlier hits go even when it is switched off
    // or has no compiled pattern. Overriding secret thus discards key-value, token and PEM
    // findings alike.
    std::erase_if(hits, [&](const Span& s) { return s.category == category; });
    if (!rule.enabled || !rule.regex) continue;
    privacy_pattern_matches(*rule.regex, text, kHitLimit, [&](std::size_t start, std::size_t end) {
      if (end > start) push_hit(hits, category, {start, end});
    });
  }

  std::set<std::string> categories;
  // Categories are collected before the list is shortened, so one whose hits all lie past the cut
  // is still reported.
  for (const auto& h : hits) categories.insert(h.category);
  for (const auto& builtin : privacy_builtin_rules())
    if (categories.contains(builtin.name)) out.matched_rule_ids.push_back(builtin.id);
  if (hits.size() > kHitLimit) hits.resize(kHitLimit);

  for (const auto& rule : rules.custom) {
    if (!rule.enabled || !rule.regex) continue;
    bool matched = false, non_empty = false;
    // A custom rule that matches only empty text is listed as matched but adds neither a hit nor a
    // category.
    privacy_pattern_matches(*rule.regex, text, kHitLimit, [&](std::size_t start, std::size_t end) {
      matched = true;
      if (end == start) return;
      non_empty = true;
      if (hits.size() < kHitLimit) push_hit(hits, kCategoryCustomRegex, {start, end});
    });
    if (matched) out.matched_rule_ids.push_back(rule.id);
    if (non_empty) categories.insert(std::string(kCategoryCustomRegex));
  }
  // Reaching 1025 means too many hits, and the list is emptied because a shortened one would look
  // complete. 1020 built-in hits and 10 custom ones stop at 1025 and are cleared, while exactly
  // 1024 stay. Categories and rule ids survive, so the text still counts as private.
  if (hits.size() >= kHitLimit) hits.clear();
  out.categories.assign(categories.begin(), categories.end());
  return out;
}

}  // namespace tessmark::privacy_management

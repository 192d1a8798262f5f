// The privacy model as privacy management sees it: the hooks start-up plugs in, and the
// combination of the model's answer with the regex rules.
#include <algorithm>
#include <mutex>

#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {
namespace {
// Holds the plugged-in model hooks for the whole process and merges a model answer with the rule
// scan. set_privacy_model stores the hooks under the mutex; the release, ready and classify calls
// take a copy through current_model and run the hook after the lock is released.
// privacy_evaluate_with_model touches none of that shared state: it takes an answer already
// obtained, keeps the configured categories and, if the settings ask, adds what
// privacy_rule_eval_record finds.
std::mutex g_model_mutex;
PrivacyModel g_model;

// Returns a copy so that hooks run outside the lock: a long classification does not hold up other
// callers, and replacing the model meanwhile leaves the copied functions intact.
PrivacyModel current_model() {
  std::lock_guard lock(g_model_mutex);
  return g_model;
}

// Offsets count bytes, and both ends must fall between UTF-8 characters. In a text that opens with
// a three-byte character, 0 to 3 passes and 0 to 2 fails.
bool well_formed(const Span& s, std::string_view text) {
  auto boundary = [&](std::uint64_t at) {
    return at == 0 || at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
  };
  return s.start < s.end && s.end <= text.size() && boundary(s.start) && boundary(s.end);
}

bool covers(const std::vector<std::string>& categories, const std::vector<Span>& spans) {
  return std::ranges::all_of(categories, [&](const std::string& c) {
    return std::ranges::any_of(spans, [&](const Span& s) { return s.category == c; });
  });
}
}  // namespace

void set_privacy_model(PrivacyModel model) {
  std::lock_guard lock(g_model_mutex);
  g_model = std::move(model);
}

void privacy_model_release_idle() {
  auto model = current_model();
  if (model.release_idle) model.release_idle();
}

bool privacy_model_ready(std::string_view provider) {
  if (provider != "morvanta_guard") return false;
  auto model = current_model();
  return model.ready && model.ready();
}

std::expected<PrivacyModelAnswer, PrivacyModelFailure> privacy_model_classify(
    const settings::PrivacyManagementSettings& s, std::string_view text) {
  auto model = current_model();
  if (!model.classify) return std::unexpected(PrivacyModelFailure{"privacy_model_not_ready"});
  return model.classify(s, text);
}

PrivacyRuleEval privacy_evaluate_with_model(const settings::PrivacyManagementSettings& s, const PrivacyRuleSet& rules,
                                            std::string_view text, PrivacyModelAnswer answer) {
  const auto& wanted = s.model_categories.morvanta_guard;
  auto listed = [&](const std::string& c) { return std::ranges::find(wanted, c) != wanted.end(); };
  std::vector<std::string> kept;
  for (auto& c : answer.categories)
    if (listed(c)) kept.push_back(c);
  std::vector<Span> kept_spans;
  for (auto& sp : answer.spans)
    if (listed(sp.category)) kept_spans.push_back(sp);
  PrivacyRuleEval out;
  out.matches.model_categories = kept;
  if (!s.combine_rules) {
    out.categories = std::move(kept);
    out.hits = std::move(kept_spans);
    return out;
  }
  PrivacyRuleEval scan = privacy_rule_eval_record(rules, text);
  // Ranges are kept all together or not at all, because a partial set would leave a reported
  // category unmarked. 1000 rule hits plus 30 model spans make 1030, above 1024, so hits stay
  // empty while the categories are still reported.
  bool valid = scan.hits.size() <= 1024 && covers(scan.categories, scan.hits) &&
               std::ranges::all_of(scan.hits, [&](const Span& sp) { return well_formed(sp, text); }) &&
               kept_spans.size() <= 1024 && scan.hits.size() + kept_spans.size() <= 1024 &&
               covers(kept, kept_spans) &&
               std::ranges::all_of(kept_spans, [&](const Span& sp) { return well_formed(sp, text); });
  out.categories = scan.categories;
  out.categories.insert(out.categories.end(), kept.begin(), kept.end());
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::ranges::sort(out.categories);
  out.categories.erase(std::unique(out.categories.begin(), out.categories.end()), out.categories.end());
  if (valid) {
    out.hits = std::move(scan.hits);
    out.hits.insert(out.hits.end(), kept_spans.begin(), kept_spans.end());
  }
  out.matches.rules = std::move(scan.matches.rules);
  return out;
}

}  // namespace tessmark::privacy_management

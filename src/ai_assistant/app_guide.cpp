// The built-in app guide and its keyword search: constant entries, scored by the terms of
// the question (words, and neighbouring pairs of CJK characters). Reads nothing else.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <map>

#include "ai_assistant/assistant_internal.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

// One guide entry in both languages. tab may be null and is tested for it; the other text pointers
// are used without a test and must be set.
struct GuideEntry {
  const char *id, *category, *title_zh, *title_en, *path_zh, *path_en;
  std::vector<const char*> keywords;
  const char *summary_zh, *summary_en, *pre_zh, *pre_en, *kind, *tab, *label_zh, *label_en;
};

// Built on the first call and kept for the life of the program, so the search can hold plain
// pointers to entries.
const std::vector<GuideEntry>& guide() {
  static const std::vector<GuideEntry> entries = {
#include "ai_assistant/app_guide_entries.inc"
  };
  return entries;
}

// The accepted categories, also used for the error text, the tool's schema and the search result.
// An entry whose category is absent here cannot be reached by the category filter, because the
// argument check refuses the name first.
constexpr std::array<const char*, 12> kCategories = {"general", "screenshot", "ocr",  "collection", "lan_sync",      "privacy",
                                                     "ai_access", "shortcuts", "data", "pdf",        "tags_and_rules", "notifications"};


std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// Maps one code point to one code point. Query and guide texts both pass through it, which makes
// their comparison ignore case.
std::string lower(std::string_view text) {
  std::u32string cps = utf8_code_points(text);
  for (char32_t& cp : cps) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  return encode(cps);
}

bool is_separator(char32_t cp) {
  if (is_unicode_white_space(cp)) return true;
  // ASCII marks with their full-width forms, then the ideographic comma and full stop. The ASCII
  // full stop and the hyphen are not in the list, so "settings.json" stays one term.
  static constexpr std::u32string_view kMarks = U"!,/:;?\uFF01\uFF0C\uFF1A\uFF1B\uFF1F\u3001\u3002";
  return kMarks.find(cp) != std::u32string_view::npos;
}

// Yields the pieces between separators first, then pairs of neighbouring CJK characters. Chinese
// is written without spaces, so a whole question may be one piece: "截图快捷键" gives itself plus 截图,
// 图快, 快捷 and 捷键.
std::vector<std::string> guide_query_terms(std::string_view query) {
  const std::u32string text = utf8_code_points(lower(trim_unicode_white_space(query)));
  std::vector<std::string> terms;
  std::u32string piece, cjk;
  for (char32_t cp : text) {
    // The character also goes into piece below. Separators and other letters do not interrupt this
    // list, so "截图 OCR 识别" also produces the pair 图识.
    if (cp >= 0x4E00 && cp <= 0x9FFF) cjk.push_back(cp);
    if (is_separator(cp)) {
      if (!piece.empty()) terms.push_back(encode(piece));
      piece.clear();
    } else {
      piece.push_back(cp);
    }
  }
  if (!piece.empty()) terms.push_back(encode(piece));
  // Filler pairs that would match many entries. They are dropped only as pairs; a piece the user
  // typed on its own, such as 设置, remains a term.
  static const std::vector<std::string> kStopPairs = {"怎么", "如何", "什么", "哪里", "在哪", "能不", "可以", "一下",
                                                      "帮我", "请问", "设置", "软件", "这个", "当前", "需要"};
  // Writing the bound as i + 1 < size keeps it correct for an empty list, where size() - 1 would
  // wrap around.
  for (std::size_t i = 0; i + 1 < cjk.size(); ++i) {
    const std::string pair = encode(cjk.substr(i, 2));
    if (std::find(kStopPairs.begin(), kStopPairs.end(), pair) != kStopPairs.end()) continue;
    if (std::find(terms.begin(), terms.end(), pair) != terms.end()) continue;
    terms.push_back(pair);
  }
  // Bounds the scoring work. Pairs stand at the end, so they are cut before the typed pieces.
  if (terms.size() > 32) terms.resize(32);
  return terms;
}

// Adds up points for every term and every field it occurs in. For the term "pdf", an entry of
// category "pdf" with that keyword and with "pdf" in its title gets at least 12 + 10 + 8 = 30.
// Zero means no match, and the search leaves the entry out.
int score_guide_entry(const GuideEntry& e, const std::vector<std::string>& terms) {
  // Without terms all entries tie at 1, so they count as matches and the search orders them by id
  // alone.
  if (terms.empty()) return 1;
  const auto has = [](const std::string& text, const std::string& term) { return text.find(term) != std::string::npos; };
  int score = 0;
  for (const std::string& term : terms) {
    // An empty string is found in any text and would score everywhere.
    if (term.empty()) continue;
    // Terms are in lower case but id and category are compared as stored, so capitals in an id
    // would never match.
    if (has(e.id, term) || term == e.category) score += 12;
    for (const char* keyword : e.keywords) {
      const std::string k = lower(keyword);
      // Tested both ways: a short term may be part of a keyword, and an unspaced question such as
      // "怎么截图" may contain the keyword 截图. The break lets a term earn these points once, however
      // many keywords fit.
      if (has(k, term) || has(term, k)) {
        score += 10;
        break;
      }
    }
    if (has(lower(e.title_zh), term) || has(lower(e.title_en), term)) score += 8;
    if (has(lower(e.path_zh), term)) score += 5;
    if (has(lower(e.summary_zh), term) || has(lower(e.summary_en), term) || has(lower(e.pre_zh), term)) score += 3;
  }
  return score;
}

// Builds the answer's form of an entry in one language. A null tab becomes JSON null, because a
// string cannot be built from a null pointer.
Json guide_item(const GuideEntry& e, bool en) {
  return Json{{"id", e.id},
              {"category", e.category},
              {"title", en ? e.title_en : e.title_zh},
              {"navigationPath", en ? e.path_en : e.path_zh},
              {"summary", en ? e.summary_en : e.summary_zh},
              {"prerequisites", en ? e.pre_en : e.pre_zh},
              {"navigationTarget", {{"kind", e.kind}, {"tab", e.tab ? Json(e.tab) : Json()}, {"subtab", nullptr},
                                    {"label", en ? e.label_en : e.label_zh}}}};
}

}  // namespace

// Reads string arguments into a map holding only the fields really given: missing arguments act as
// an empty object, and a null value counts as not given. The transparent std::less<> lets callers
// look up by string_view without building a string.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> read_guide_tool_arguments(
    const Json& arguments, std::initializer_list<std::string_view> keys) {
  const Json args = arguments.is_null() ? Json::object() : arguments;
  if (!args.is_object()) return std::unexpected("Invalid arguments: expected an object");
  std::map<std::string, std::string, std::less<>> read;
  for (const auto& [key, value] : args.items()) {
    // Checked before the null test, so an unknown field is an error even when its value is null.
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return std::unexpected("Invalid arguments: unknown field `" + key + "`");
    if (value.is_null()) continue;
    if (!value.is_string()) return std::unexpected("Invalid arguments: `" + key + "` must be a string");
    read[key] = value.get<std::string>();
  }
  return read;
}

// No value means the category is valid. The comparison is exact, so "OCR" is refused while "ocr"
// passes.
std::optional<std::string> guide_category_error(std::string_view category) {
  if (std::find(kCategories.begin(), kCategories.end(), category) != kCategories.end()) return std::nullopt;
  std::string names;
  for (const char* c : kCategories) names += (names.empty() ? "" : ", ") + std::string(c);
  return "Invalid category '" + std::string(category) + "'. Expected one of: " + names;
}

// Error: a JSON string with the failure text.
std::expected<Json, std::string> search_app_guide_result(const Json& arguments) {
  auto args = read_guide_tool_arguments(arguments, {"query", "category", "lang"});
  if (!args) return std::unexpected(args.error());
  // Tells an absent field from an empty one: an empty query is accepted and gives no terms, while
  // an empty category goes to the check below and is refused.
  const auto given = [&](std::string_view key) -> std::optional<std::string> {
    auto it = args->find(key);
    return it == args->end() ? std::nullopt : std::optional(it->second);
  };
  const std::optional<std::string> query = given("query"), category = given("category"), lang = given("lang");
  // Counts code points, not bytes, so a Chinese character uses one of the 300 instead of three.
  if (query && utf8_code_points(*query).size() > 300) return std::unexpected("query must be at most 300 characters");
  if (category)
    if (auto bad = guide_category_error(*category)) return std::unexpected(*bad);
  // Only these three exact spellings select English; an absent or different value, such as
  // "en-AU", gives the Chinese texts.
  const bool en = lang == "en" || lang == "en-US" || lang == "en-GB";
  const std::vector<std::string> terms = query ? guide_query_terms(*query) : std::vector<std::string>{};
  std::vector<std::pair<int, const GuideEntry*>> scored;
  for (const GuideEntry& e : guide()) {
    if (category && *category != e.category) continue;
    if (int s = score_guide_entry(e, terms); s > 0) scored.emplace_back(s, &e);
  }
  std::vector<const GuideEntry*> chosen;
  // True only when nothing scored. A query of just "?" has no terms, so its entries score 1 and
  // this stays false.
  const bool fallback = scored.empty();
  if (!fallback) {
    // Best score first, ties by id. The ids are wrapped in string_view because comparing the raw
    // pointers would order them by address.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : std::string_view(a.second->id) < std::string_view(b.second->id);
    });
    for (std::size_t i = 0; i < scored.size() && i < 6; ++i) chosen.push_back(scored[i].second);
  } else {
    // Nothing matched, so the first eight entries in guide order stand in, still limited to the
    // requested category. fallbackOverview in the answer tells the caller that these are not hits.
    for (const GuideEntry& e : guide())
      if ((!category || *category == e.category) && chosen.size() < 8) chosen.push_back(&e);
  }
  Json items = Json::array();
  for (const GuideEntry* e : chosen) items.push_back(guide_item(*e, en));
  Json categories = Json::array();
  for (const char* c : kCategories) categories.push_back(c);
  return Json{{"status", "ok"},
              {"fallbackOverview", fallback},
              {"categories", std::move(categories)},
              {"safetyNote",
               "Settings and permissions are user-controlled. Guide the user with exact menu paths and navigationTarget links; "
               "never claim to have modified application settings directly."},
              {"items", std::move(items)}};
}

// The schema offered to callers. Its property names must agree with the keys
// search_app_guide_result accepts, and additionalProperties false mirrors the refusal of unknown
// fields there. The query limit in the description repeats the 300 checked in that function, so
// the two change together.
Json search_app_guide_descriptor() {
  return Json{{"name", "search_app_guide"},
              {"description",
               "Search Tessmark's built-in usage guide: where a feature's settings are, what it needs, and a navigation "
               "target that opens them."},
              {"inputSchema",
               {{"type", "object"},
                {"properties",
                 {{"query", {{"type", "string"}, {"description", "The user's question or keywords (at most 300 characters)."}}},
                  {"category", {{"type", "string"}, {"enum", kCategories}}},
                  {"lang", {{"type", "string"}, {"description", "\"en\" for English texts; Chinese otherwise."}}}}},
                {"additionalProperties", false}}},
              {"annotations", {{"readOnlyHint", true}}}};
}

}  // namespace tessmark::ai_assistant

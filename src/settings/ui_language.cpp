// A two-language catalogue of the settings-file messages and the language choice.
#include "settings/ui_language.h"

#include <cstdlib>

#include "settings/json_values.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::settings {
namespace {

struct Entry {
  std::string_view key, zh_cn, en_us;
};
constexpr Entry kCatalogue[] = {
    {"settings_invalid_json", "{0} 的 JSON 无法解析（第 {1} 行，第 {2} 列）。",
     "{0} contains invalid JSON at line {1}, column {2}."},
    {"settings_invalid_format", "{0} 包含当前版本无法读取的设置值。", "{0} contains a setting this version cannot read."},
};
constexpr std::string_view kLanguages[] = {"zh_CN", "en_US"};

std::string locale_language() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    if (auto lang = normalize_locale_tag(v); !lang.empty()) return lang;
  }
  return {};
}

std::string choose_language(std::string_view setting) {
  if (auto lang = normalize_locale_tag(setting); !lang.empty()) return lang;
  if (auto lang = locale_language(); !lang.empty()) return lang;
  return ui_catalogue_default_language();
}

}  // namespace

const std::string& ui_catalogue_default_language() {
  static const std::string lang = "zh_CN";
  return lang;
}

std::string normalize_locale_tag(std::string_view code) {
  std::string tag(code.substr(0, code.find_first_of(".@")));
  for (auto& c : tag)
    if (c == '-') c = '_';
  if (tag.empty()) return {};
  std::string lower = ascii_lower(tag);
  for (auto lang : kLanguages)
    if (ascii_lower(lang) == lower) return std::string(lang);
  std::string primary = lower.substr(0, lower.find('_'));
  for (auto lang : kLanguages)
    if (ascii_lower(lang.substr(0, lang.find('_'))) == primary) return std::string(lang);
  return {};
}

std::string detect_ui_language(const std::string& settings_path) {
  std::string text, from_file;
  if (!read_file(settings_path, text) && is_valid_utf8(text)) {
    // The one-member view: `language` only; anything else means "not set".
    if (auto value = parse_json_document(text)) {
      if (value->is_object()) {
        auto it = value->find("language");
        if (it != value->end() && it->is_string()) from_file = it->get<std::string>();
      } else if (value->is_array() && value->size() == 1 && (*value)[0].is_string()) {
        from_file = (*value)[0].get<std::string>();
      }
    }
  }
  return choose_language(from_file);
}

std::string resolve_ui_language(std::string_view language_setting, std::string_view key,
                                const std::vector<std::string>& args) {
  std::string lang = choose_language(language_setting);
  std::string text(key);
  for (const auto& e : kCatalogue)
    if (e.key == key) text = std::string(lang == "en_US" ? e.en_us : e.zh_cn);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string mark = "{" + std::to_string(i) + "}";
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + args[i].size()))
      text.replace(pos, mark.size(), args[i]);
  }
  return text;
}

}  // namespace tessmark::settings

// The compiled-in message catalogue, read once per process, and the language
// choice and lookups over it.
#include "settings/ui_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "support/atomic_file.h"
#include "support/strict_json.h"
#include "support/text.h"

namespace tessmark::settings {

extern const std::string_view kUiCatalogueDocument;

namespace {

struct Language {
  std::string locale;
  std::vector<std::string> aliases;
  std::string update_language;
  std::map<std::string, std::string> messages;
};

struct Registry {
  std::string default_language;
  std::map<std::string, Language> languages;  // byte order: "en_US" before "zh_CN"
};

const JsonValue* single_member(const JsonValue& object, std::string_view name, bool& repeated) {
  const JsonValue* found = nullptr;
  for (const auto& m : object.members) {
    if (m.name != name) continue;
    if (found) repeated = true;
    found = &m.value;
  }
  return found;
}

std::optional<Language> read_language(const JsonValue& record) {
  if (record.type != JsonValue::Type::kObject) return std::nullopt;
  bool repeated = false;
  const JsonValue* locale = single_member(record, "locale", repeated);
  const JsonValue* aliases = single_member(record, "aliases", repeated);
  const JsonValue* messages = single_member(record, "nativeMessages", repeated);
  if (repeated || !locale || !aliases || !messages || locale->type != JsonValue::Type::kString ||
      aliases->type != JsonValue::Type::kArray || messages->type != JsonValue::Type::kObject)
    return std::nullopt;
  Language out;
  out.locale = locale->text;
  for (const auto& a : aliases->items) {
    if (a.type != JsonValue::Type::kString) return std::nullopt;
    out.aliases.push_back(a.text);
  }
  for (const auto& m : messages->members) {
    if (m.value.type != JsonValue::Type::kString) return std::nullopt;
    out.messages[m.name] = m.value.text;  // a repeated key: the last one counts
  }
  // Not kept by the reader's contract, but read when present: the update check's language.
  for (const auto& m : record.members)
    if (m.name == "updateLanguage" && m.value.type == JsonValue::Type::kString) out.update_language = m.value.text;
  return out;
}

std::optional<Registry> read_registry(std::string_view text) {
  auto doc = json_read_strict(text);
  if (!doc || doc->type != JsonValue::Type::kObject) return std::nullopt;
  bool repeated = false;
  const JsonValue* def = single_member(*doc, "defaultLanguage", repeated);
  const JsonValue* langs = single_member(*doc, "languages", repeated);
  if (repeated || !def || !langs || def->type != JsonValue::Type::kString || langs->type != JsonValue::Type::kObject)
    return std::nullopt;
  Registry out;
  out.default_language = def->text;
  for (const auto& m : langs->members) {
    auto lang = read_language(m.value);
    if (!lang) return std::nullopt;
    out.languages[m.name] = std::move(*lang);
  }
  if (!out.languages.contains(out.default_language)) return std::nullopt;
  return out;
}

const Registry& registry() {
  static const Registry r = [] {
    auto parsed = read_registry(kUiCatalogueDocument);
    if (!parsed) {
      std::fputs("fatal: valid bundled UI language registry\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return r;
}

std::string match_key(std::string_view text) {
  std::string key = trim_unicode_white_space(text);
  for (auto& c : key) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A locale name as the environment gives it ("en_US.UTF-8"), trimmed and cut
// before its first "-", ".", "@" or "_".
std::string locale_primary(std::string_view name) {
  std::string trimmed = trim_unicode_white_space(name);
  return trimmed.substr(0, trimmed.find_first_of("-.@_"));
}

}  // namespace

const std::string& ui_catalogue_default_language() { return registry().default_language; }

namespace {

// The catalogue code a language string names, none when it names no language of the catalogue.
std::optional<std::string> matched_locale_tag(std::string_view requested) {
  const Registry& r = registry();
  if (r.languages.contains(std::string(requested))) return std::string(requested);
  const std::string key = match_key(requested);
  for (const auto& [code, lang] : r.languages)
    if (match_key(code) == key || match_key(lang.locale) == key) return code;
  for (const auto& [code, lang] : r.languages)
    for (const auto& alias : lang.aliases)
      if (match_key(alias) == key) return code;
  return std::nullopt;
}

// A system locale of a language the catalogue lacks ("C", "de", none at all) reads English
// sooner than the catalogue's own default.
constexpr std::string_view kForeignLocaleLanguage = "en_US";

}  // namespace

std::string normalize_locale_tag(std::string_view requested) {
  return matched_locale_tag(requested).value_or(registry().default_language);
}

std::string update_language_of(std::string_view requested) {
  return registry().languages.at(normalize_locale_tag(requested)).update_language;
}

std::string detect_ui_language(const std::string& settings_path) {
  std::string text;
  if (!read_file(settings_path, text)) {
    // Only `language` is read: another member the settings model would refuse still gives it.
    if (auto doc = json_read_strict(text); doc && doc->type == JsonValue::Type::kObject) {
      bool repeated = false;
      const JsonValue* lang = single_member(*doc, "language", repeated);
      if (lang && !repeated && lang->type == JsonValue::Type::kString) return normalize_locale_tag(lang->text);
    }
  }
  return system_ui_language();
}

std::string system_ui_language() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v || !is_valid_utf8(v)) continue;
    return matched_locale_tag(locale_primary(v)).value_or(std::string(kForeignLocaleLanguage));
  }
  return std::string(kForeignLocaleLanguage);
}

std::string ui_text(std::string_view language, std::string_view key) {
  const Registry& r = registry();
  const std::string k(key);
  const auto& chosen = r.languages.at(normalize_locale_tag(language)).messages;
  if (auto it = chosen.find(k); it != chosen.end()) return it->second;
  const auto& fallback = r.languages.at(r.default_language).messages;
  if (auto it = fallback.find(k); it != fallback.end()) return it->second;
  return k;
}

std::string format_ui_text(std::string_view language, std::string_view key, const std::vector<std::string>& args) {
  const std::string text = ui_text(language, key);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('{', pos);
    if (open == std::string::npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, open - pos);
    const auto close = text.find('}', open + 1);
    std::optional<std::size_t> index;
    if (close != std::string::npos && close > open + 1) {
      std::size_t value = 0;
      bool ok = true;
      for (auto i = open + 1; i < close && ok; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || value > (SIZE_MAX - (c - '0')) / 10) ok = false;
        else value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      if (ok && value < args.size()) index = value;
    }
    if (index) {
      out += args[*index];
      pos = close + 1;
    } else {
      out += '{';
      pos = open + 1;
    }
  }
  return out;
}

std::string resolve_ui_language(std::string_view language_setting, std::string_view key,
                                const std::vector<std::string>& args) {
  return format_ui_text(language_setting, key, args);
}

}  // namespace tessmark::settings

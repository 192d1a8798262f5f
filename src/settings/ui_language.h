// The interface message catalogue of the back end's own texts (tray, quit
// dialog, start-up dialogs, settings-load errors, export and mirror headings):
// the language a string selects, the start-up language choice, and message
// lookup with its fallbacks. Callers name their language on every call.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessmark::settings {

// The catalogue's default language, "zh_CN".
const std::string& default_ui_language();
inline const std::string& ui_catalogue_default_language() { return default_ui_language(); }
// The catalogue code a language string selects: exact code, then code or locale
// ignoring case, "_"/"-" and surrounding white space, then an alias; else the default.
std::string normalize_locale_tag(std::string_view requested);
// The manifest language of the update check that belongs to a language string ("zh" or "en").
std::string update_language_of(std::string_view requested);
// settings.json's own `language` member, else LC_ALL, LC_MESSAGES, LANG (the
// first one set, cut before "-", ".", "@" or "_"), else the default.
std::string detect_ui_language(const std::string& settings_path);
// The message of `key` in the language selected, else in the default language, else the key.
std::string ui_text(std::string_view language, std::string_view key);
// ui_text with {N} replaced by args[N]; malformed or out-of-range placeholders stay as written.
std::string format_ui_text(std::string_view language, std::string_view key, const std::vector<std::string>& args);

}  // namespace tessmark::settings

// The little of the interface catalogue that the settings need: the default
// language, the language choice before the settings are decoded, and the two
// localised settings-file messages.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessmark::settings {

// The catalogue's default language, "zh_CN".
const std::string& ui_catalogue_default_language();
// The catalogue language a code names ("en-US", "en_US.UTF-8", "en" -> "en_US"), or "".
std::string normalize_locale_tag(std::string_view code);
// The language of `settings.json`'s own `language` member when it names a
// catalogue language, else the locale (LC_ALL, LC_MESSAGES, LANG), else the default.
std::string detect_ui_language(const std::string& settings_path);
// The catalogue text of `key` in the language chosen from `language_setting`
// (else the locale, else the default), {n} replaced by args[n].
std::string resolve_ui_language(std::string_view language_setting, std::string_view key,
                                const std::vector<std::string>& args);

}  // namespace tessmark::settings

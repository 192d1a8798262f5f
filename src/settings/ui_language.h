// Settings: the interface language of the back end's own texts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {

// The interface message catalogue of the back end's own texts (tray, quit dialog, start-up
// dialogs, settings-load errors, export and mirror headings): the language a string selects,
// the start-up language choice, and message lookup. Callers name their language on every call.
// The catalogue's default language, "zh_CN".
const std::string& ui_catalogue_default_language();
// The catalogue code a language string selects (code, locale or alias, ignoring case and "_"/"-"), else the default.
std::string normalize_locale_tag(std::string_view code);
// settings.json's own `language` member, else LC_ALL, LC_MESSAGES, LANG (the first one set, cut
// before "-", ".", "@" or "_"; English when it names no language of the catalogue).
std::string detect_ui_language(const std::string& settings_path);
// The message of `key` in the language `language_setting` selects (else the default language's,
// else the key), each well-formed {N} replaced by args[N].
std::string resolve_ui_language(std::string_view language_setting, std::string_view key,
                                const std::vector<std::string>& args);

}  // namespace tessmark::settings

// The catalogue lookups beyond the settings' own needs (private to the settings folder).
#pragma once
#include "settings/ui_language.h"

namespace tessmark::settings {

inline const std::string& default_ui_language() { return ui_catalogue_default_language(); }
// The language of the system's locale alone: LC_ALL, LC_MESSAGES, LANG (the first one set, cut
// before "-", ".", "@" or "_"); "en_US" when none is set or the one set names no language of the
// catalogue. A first start takes its language from it.
std::string system_ui_language();
// The manifest language of the update check that belongs to a language string ("zh" or "en").
std::string update_language_of(std::string_view requested);
// The message of `key` in the language selected, else in the default language, else the key.
std::string ui_text(std::string_view language, std::string_view key);
// ui_text with {N} replaced by args[N]; malformed or out-of-range placeholders stay as written.
std::string format_ui_text(std::string_view language, std::string_view key, const std::vector<std::string>& args);

}  // namespace tessmark::settings

// Start-up failure texts in the interface language, before the settings load.
#pragma once
#include <string>

namespace tessmark::main {

enum class StartupMessage { kLockFailed, kExistingWindow, kDataFailed, kDatabaseFailed, kWindowFailed };

// The catalogue language of settings.json's `language`, else of the locale, else the default.
std::string startup_ui_language(const std::string& data_dir);
// {0} and {1} replaced by `a0`, `a1`.
std::string startup_message(StartupMessage key, const std::string& language, const std::string& a0 = {},
                            const std::string& a1 = {});

}  // namespace tessmark::main

// Start-up failure texts in the interface language, before the settings load.
#pragma once
#include <string>

namespace tessmark::main {

enum class StartupMessage { kLockFailed, kExistingWindow, kDataFailed, kDatabaseFailed, kWindowFailed };

// "zh_CN" or "en_US": the language stored in settings.json, else the locale.
std::string startup_ui_language(const std::string& data_dir);
// {0} and {1} replaced by `a0`, `a1`.
std::string startup_message(StartupMessage key, const std::string& language, const std::string& a0 = {},
                            const std::string& a1 = {});

}  // namespace tessmark::main

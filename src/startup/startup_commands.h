// Commands of the process lifecycle that the front end calls.
#pragma once
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::startup {

inline constexpr const char* kAdministratorRelaunchUnsupported = "administrator relaunch is not supported on Linux";

// restart_as_administrator (unsupported here), get_administrator_status and the
// lifecycle commands (startup.h).
Result<void> register_startup_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::startup

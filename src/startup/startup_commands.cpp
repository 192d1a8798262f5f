// The lifecycle commands. Linux has no elevation hand-off: the relaunch answers
// that it is unsupported, and the status reports whether the process runs as root.
#include "startup/startup.h"

#include <unistd.h>

#include "commands/commands.h"

namespace tessmark::startup {

Result<void> register_startup_commands(commands::Dispatcher& dispatcher) {
  auto r = commands::register_command(dispatcher, "restart_as_administrator", [](commands::Invocation&) {
    if (::geteuid() == 0) return commands::CommandResult(Json("already_administrator"));
    return commands::CommandResult(commands::error_text(kAdministratorRelaunchUnsupported));
  });
  if (!r) return r;
  r = commands::register_command(dispatcher, "get_administrator_status", [](commands::Invocation&) {
    return commands::CommandResult(Json(::geteuid() == 0));
  });
  if (!r) return r;
  return register_lifecycle_commands(dispatcher);
}

}  // namespace tessmark::startup

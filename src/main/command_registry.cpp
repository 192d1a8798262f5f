// The one place where subsystems hand their managed state and command wrappers
// to the application. Keep one line per subsystem.
#include <cstdio>
#include <cstdlib>

#include "main/application.h"
#include "startup/startup_commands.h"
#include "settings/settings_commands.h"

namespace tessmark::main {

namespace {
// A wrapper that cannot be registered is a build mistake (name not in the table, or twice).
void must(const Result<void>& result) {
  if (!result) {
    std::fprintf(stderr, "command registration failed: %s\n", result.error().detail.c_str());
    std::abort();
  }
}
}  // namespace

void manage_states(Application& application) {
  settings::manage_settings(*application.context);
}

void register_commands(Application& application) {
  must(startup::register_startup_commands(application.dispatcher));
  must(settings::register_settings_commands(application.dispatcher, *application.context));
}

}  // namespace tessmark::main

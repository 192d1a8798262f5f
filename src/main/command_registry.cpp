// The one place where subsystems hand their managed state and command wrappers
// to the application. Keep one line per subsystem.
#include <cstdio>
#include <cstdlib>

#include "capture_diagnostics/diagnostics_commands.h"
#include "main/application.h"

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
  capture_diagnostics::manage_diagnostics(*application.context);
}

void register_commands(Application& application) {
  must(capture_diagnostics::register_diagnostics_commands(application.dispatcher));
}

}  // namespace tessmark::main

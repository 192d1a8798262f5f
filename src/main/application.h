// Builds the running application shared by the window shell and the headless
// harness: data directory, store, managed state and the command dispatcher.
#pragma once
#include <memory>
#include <string>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "startup/startup.h"
#include "support/result.h"

namespace tessmark::main {

struct Application {
  std::unique_ptr<app::AppContext> context = std::make_unique<app::AppContext>();
  commands::Dispatcher dispatcher;
  bool start_hidden = false;
  // The application error journal `run` started; null until the diagnostics manage one.
  std::shared_ptr<capture_diagnostics::AppDiagnostics> diagnostics;
};

// Which start-up step failed, for the message the user sees.
struct StartFailure {
  enum class Step { kDataDir, kDatabase } step;
  std::string path;  // the data directory
  std::string text;  // the error's display text
};

// Data directory, store, managed states, commands. `inputs.store` is filled here.
// `diagnostics`: the application error journal the caller started, or null.
std::expected<std::unique_ptr<Application>, StartFailure> start_application(
    startup::StartupInputs inputs = {}, std::shared_ptr<capture_diagnostics::AppDiagnostics> diagnostics = nullptr);

// Each subsystem's managed state and command wrappers are wired here
// (command_registry.cpp). Sets `start_hidden`.
void manage_states(Application& application, const startup::StartupInputs& inputs);
void register_commands(Application& application);

// Shutdown: running tasks end, then both journals drain what is queued.
void stop_application(Application& application);

}  // namespace tessmark::main

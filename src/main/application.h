// Builds the running application shared by the window shell and the headless
// harness: data directory, store, managed state and the command dispatcher.
#pragma once
#include <memory>
#include <string>

#include "app/app_context.h"
#include "commands/dispatcher.h"
#include "support/result.h"

namespace tessmark::main {

struct Application {
  std::unique_ptr<app::AppContext> context = std::make_unique<app::AppContext>();
  commands::Dispatcher dispatcher;
};

// Runs the start-up steps that need no window. The error is the text shown to the user.
std::expected<std::unique_ptr<Application>, std::string> start_application();

// Each subsystem's managed state and command wrappers are wired here.
void manage_states(Application& application);
void register_commands(Application& application);

}  // namespace tessmark::main

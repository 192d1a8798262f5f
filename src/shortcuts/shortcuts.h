// Global shortcuts: the shortcut grammar and the plan the settings ask for,
// the registry of what is registered now (with rollback and the recording
// mode), the dispatch of a pressed shortcut, the procedures that keep
// registrations in line with the settings, the PrintScreen supervisor, and
// the shortcut commands. The bare PrintScreen key goes through print_screen/.
#pragma once
#include <functional>
#include <memory>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/hotkeys.h"
#include "print_screen/print_screen.h"
#include "shortcuts/grammar.h"
#include "shortcuts/plan.h"
#include "shortcuts/procedures.h"
#include "shortcuts/registry.h"

namespace tessmark::shortcuts {

// Wires the managed ShortcutRegistry and WindowsPrintScreenHotkey to the
// desktop (the hotkeys, the PrintScreen key's connection), to the settings
// save, and to the actions a press runs.
void manage_shortcuts(app::AppContext& context, std::shared_ptr<platform::Hotkeys> hotkeys,
                      std::function<Result<std::shared_ptr<platform::PrintScreenKeyboard>>()> open_keyboard,
                      ShortcutActions actions);

// The application's setup step for shortcuts: the PrintScreen policy, the
// first reconciliation, the background repair with retries, the supervisor.
void setup_shortcuts(app::AppContext& context);

// Stops background waits, the supervisor and the PrintScreen worker.
void shutdown_shortcuts(app::AppContext& context);

Result<void> register_shortcut_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::shortcuts

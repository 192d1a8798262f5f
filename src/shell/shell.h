// The window shell: GTK 3 windows with WebKitGTK web views that load the
// embedded front end from the "tessmark" scheme, carry page calls to the
// dispatcher stamped with the window's label, and deliver back-end events.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app_config/app_config.h"
#include "commands/commands.h"
#include "platform/tray.h"
#include "support/result.h"

namespace tessmark::shell {

// Opens the display; false when there is none.
bool init_display(int* argc, char*** argv);

// Brings up the web engine on the main thread after init_display, so that it starts while the
// back end is still being opened elsewhere; the next WindowShell::build takes what it made.
void prepare_web_engine();

// Builds the tray on the main thread: an AppIndicator for a StatusNotifierWatcher, with a
// status icon for an XEmbed system tray while no watcher runs. It is built even when neither
// host runs yet; Tray::is_shown() tells whether one shows it.
Result<std::shared_ptr<platform::Tray>> create_system_tray(const platform::TraySpec& spec);

// Writes `text` to standard error and, with a display, shows it in a warning box captioned "Tessmark".
void show_startup_error(const std::string& text);

struct ShellOptions {
  bool start_hidden = false;
  std::vector<std::string> args;
  // Runs once on the main thread when the event loop starts (the application's setup step).
  std::function<void()> setup;
};

class WindowShell {
 public:
  // Builds the windows of the configuration (hidden) and starts loading their pages.
  static Result<std::unique_ptr<WindowShell>> build(app::AppContext& context, const commands::Dispatcher& dispatcher,
                                                    const app_config::AppConfig& config, ShellOptions options);
  ~WindowShell();
  // Serves reopen requests once the main page has loaded (takes ReopenRequests' receiver then).
  // Runs the event loop until a quit; returns the exit code.
  int run();

  struct Impl;

 private:
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessmark::shell

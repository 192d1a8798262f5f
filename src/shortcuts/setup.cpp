// Start-up and shutdown of the shortcut subsystem.
#include <cstdio>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "shortcuts/shortcuts.h"
#include "support/result.h"

namespace tessmark::shortcuts {

// Connects three event sources to one registry: the hotkeys, the PrintScreen worker and the
// settings store. A registry or worker the context already manages is reused, otherwise one is
// created. Nothing is registered here, and `hotkeys` must not be null because its handler is set
// below.
void manage_shortcuts(app::AppContext& context, std::shared_ptr<platform::Hotkeys> hotkeys,
                      std::function<Result<std::shared_ptr<platform::PrintScreenKeyboard>>()> open_keyboard,
                      ShortcutActions actions) {
  auto registry = context.try_state<ShortcutRegistry>();
  if (!registry) {
    registry = std::make_shared<ShortcutRegistry>();
    context.manage(registry);
  }
  auto print_screen = context.try_state<print_screen::WindowsPrintScreenHotkey>();
  if (!print_screen) {
    print_screen = std::make_shared<print_screen::WindowsPrintScreenHotkey>();
    context.manage(print_screen);
  }
  // The callbacks keep this plain address, so the context has to outlive them.
  app::AppContext* app = &context;
  registry->app = app;
  registry->hotkeys = std::move(hotkeys);
  registry->print_screen = print_screen;
  registry->set_actions(std::move(actions));
  // The platform reports only an identifier, which is turned back into a shortcut; one that
  // matches no shortcut is dropped.
  registry->hotkeys->set_handler([app](std::uint32_t id, bool pressed) {
    if (auto shortcut = shortcut_from_id(id)) handle_global_shortcut(*app, *shortcut, pressed);
  });
  print_screen::PrintScreenHooks hooks;
  hooks.open_keyboard = std::move(open_keyboard);
  // The worker's key carries no identifier, so the fixed shortcut is supplied here and both
  // sources meet in the same dispatch.
  hooks.on_press = [app](bool pressed) { handle_global_shortcut(*app, print_screen_alone(), pressed); };
  hooks.journal = [app](std::string_view stage, std::string_view outcome) {
    capture_diagnostics::CaptureLogEvent event;
    event.stage = capture_diagnostics::capture_stage_parse(stage);
    event.outcome = capture_diagnostics::capture_outcome_parse(outcome);
    capture_diagnostics::record_capture_event(*app, std::move(event));
  };
  print_screen->set_hooks(std::move(hooks));

  if (auto settings = settings_state(context)) {
    ShortcutRegistry* r = registry.get();
    settings->subscribe({{settings::SettingsEvent::kOcrEngineChanged},
                         "Shortcut registration after OCR engine change",
                         [r](const settings::AppSettings& s) -> std::optional<std::string> {
                           // reconcile_shortcut_registrations expects its caller to hold this
                           // lock. The returned text is the failure; nullopt means success.
                           std::lock_guard operation(r->operation_lock);
                           auto result = reconcile_shortcut_registrations(*r, s, false);
                           if (!result) return result.error();
                           return std::nullopt;
                         }});
    // The PrintScreen recovery policy follows every save and a move of the data directory.
    settings->subscribe({{settings::SettingsEvent::kSaved, settings::SettingsEvent::kReloaded},
                         "PrintScreen recovery policy",
                         [r](const settings::AppSettings& s) -> std::optional<std::string> {
                           (void)print_screen_hotkey_apply_settings(*r, s);  // reports its own failure
                           return std::nullopt;
                         }});
  }
}

// Needs manage_shortcuts first: without a registry, settings or hotkeys it returns and starts
// nothing.
void setup_shortcuts(app::AppContext& context) {
  auto registry = context.try_state<ShortcutRegistry>();
  auto settings = settings_state(context);
  if (!registry || !settings || !registry->hotkeys) return;
  auto loaded = settings->store.load();
  if (loaded) {
    // Reported where it happens (standard error); the repair below tries again.
    (void)print_screen_hotkey_apply_settings(*registry, *loaded);
    // Taken only after the policy call and released at the end of this branch, before the repair
    // is scheduled.
    std::lock_guard operation(registry->operation_lock);
    // The failures are also kept in the registry's notice, which the settings view shows.
    if (auto r = reconcile_shortcut_registrations(*registry, *loaded, false); !r)
      std::fprintf(stderr, "global shortcuts: %s\n", r.error().c_str());
  } else {
    std::fprintf(stderr, "global shortcuts: settings could not be loaded: %s\n", loaded.error().c_str());
  }
  // Runs even when loading failed, so the retries, the first after 250 ms, can still bring the
  // shortcuts up.
  schedule_shortcut_repair(context, true);
  start_print_screen_supervisor(context);
}

// Ends the registry's background waits before shutting down the worker. Each part is looked up
// separately, so one that was never managed is skipped.
void shutdown_shortcuts(app::AppContext& context) {
  if (auto registry = context.try_state<ShortcutRegistry>()) registry->stop_background();
  if (auto print_screen = context.try_state<print_screen::WindowsPrintScreenHotkey>())
    print_screen::shutdown_print_screen_hotkey(*print_screen);
}

}  // namespace tessmark::shortcuts

// Seeing and mending the registrations: the notice from the live state, the
// repair (also the background repair with its retries), and the screenshot
// shortcut's status with its PrintScreen conflict probe.
#include <chrono>
#include <cstdio>
#include <thread>

#include "shortcuts/shortcuts.h"

namespace tessmark::shortcuts {
namespace {

// Ends an expired recording inside a change; its release failure is the answer.
TextResult end_expired_recording(ShortcutRegistry& registry) {
  if (!recording_expired(registry)) return {};
  ChangeBracket change(registry);
  if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) return r;
  registry.recording_token = 0;
  registry.recording_deadline_ms = 0;
  return {};
}

}  // namespace

Json ScreenshotShortcutStatus::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["shortcut"] = shortcut;
  out["registered"] = registered;
  out["recording"] = recording;
  out["repairing"] = repairing;
  out["conflict"] = conflict;
  if (desktop_binds_keys) out["desktopBindsKeys"] = true;
  return out;
}

std::expected<std::optional<ShortcutRegistrationNotice>, std::string> current_registration_notice(app::AppContext& app) {
  auto settings = settings_state(app);
  if (!settings) return std::unexpected(std::string("settings state is not managed"));
  auto& registry = app.state<ShortcutRegistry>();
  if (registry.hotkeys && registry.hotkeys->desktop_binds_keys())
    return std::optional<ShortcutRegistrationNotice>(desktop_binds_keys_notice());
  std::lock_guard update(settings->store.update_lock());
  std::lock_guard operation(registry.operation_lock);
  auto loaded = settings->store.load();
  if (!loaded) return std::unexpected(loaded.error());
  if (registry.recording_token.load() != 0) {
    std::lock_guard lock(registry.notice_lock);
    return registry.notice;
  }
  bool other_errors = false;
  auto plan = build_shortcut_plan(*loaded);
  if (!plan) {
    other_errors = true;
    plan = build_base_shortcut_plan(*loaded);
  }
  const ShortcutPlan bindings_plan = plan.value_or(ShortcutPlan{});
  ShortcutPlan bindings;
  {
    std::shared_lock read(registry.bindings_lock);
    bindings = registry.bindings;
  }
  std::vector<ShortcutRegistrationFailure> cached;
  {
    std::lock_guard lock(registry.notice_lock);
    if (registry.notice) cached = registry.notice->failures;
  }
  ShortcutRegistrationNotice notice;
  for (const auto& b : bindings_plan) {
    if (has_binding(bindings, b) && is_shortcut_registered(registry, b.shortcut)) {
      notice.has_active_shortcuts = true;
      continue;
    }
    auto failure = build_shortcut_registration_failure(*loaded, b, false);
    for (const auto& c : cached) {
      auto parsed = parse_shortcut(c.shortcut);
      if (parsed && *parsed == b.shortcut) {
        failure.reason = c.reason;
        break;
      }
    }
    notice.failures.push_back(std::move(failure));
  }
  notice.has_other_errors = other_errors;
  if (notice.failures.empty() && !other_errors) return std::optional<ShortcutRegistrationNotice>();
  return std::optional<ShortcutRegistrationNotice>(std::move(notice));
}

std::expected<bool, std::string> repair_shortcut_registrations(app::AppContext& app, bool automatic) {
  auto settings = settings_state(app);
  if (!settings) return std::unexpected(std::string("settings state is not managed"));
  auto& registry = app.state<ShortcutRegistry>();
  std::lock_guard update(settings->store.update_lock());
  std::lock_guard operation(registry.operation_lock);
  if (auto ended = end_expired_recording(registry); !ended) return std::unexpected(ended.error());
  if (registry.recording_token.load() != 0) return false;
  auto loaded = settings->store.load();
  if (!loaded) return std::unexpected(loaded.error());
  auto print_binding = find_print_screen_binding(*loaded);
  const bool guards_print_screen = loaded->print_screen_auto_recovery_enabled && print_binding && *print_binding;
  if (automatic && !guards_print_screen) {
    if (auto r = reconcile_shortcut_registrations(registry, *loaded, true); !r) return std::unexpected(r.error());
    return true;
  }
  auto reconciled = reconcile_shortcut_registrations(registry, *loaded, false);
  auto again = find_print_screen_binding(*loaded);
  if (!again) return std::unexpected(again.error());
  if (*again) {
    bool held = false;
    {
      std::shared_lock read(registry.bindings_lock);
      held = has_binding(registry.bindings, **again);
    }
    if (held && is_shortcut_registered(registry, print_screen_alone())) {
      if (auto renewed = print_screen::send_print_screen_request(*registry.print_screen, print_screen::RequestTag::kRenewHook);
          !renewed)
        return std::unexpected(renewed.error());
    }
  }
  if (!reconciled) return std::unexpected(reconciled.error());
  return true;
}

std::expected<ScreenshotShortcutStatus, std::string> screenshot_shortcut_status(app::AppContext& app) {
  auto settings = settings_state(app);
  if (!settings) return std::unexpected(std::string("settings state is not managed"));
  auto& registry = app.state<ShortcutRegistry>();
  std::lock_guard update(settings->store.update_lock());
  std::lock_guard operation(registry.operation_lock);
  auto loaded = settings->store.load();
  if (!loaded) return std::unexpected(loaded.error());
  ScreenshotShortcutStatus status;
  status.shortcut = loaded->screenshot_shortcut;
  status.repairing = registry.repair_pending.load();
  status.recording = registry.recording_token.load() != 0;
  if (!loaded->screenshot_shortcut_enabled) return status;
  status.enabled = true;
  if (registry.hotkeys && registry.hotkeys->desktop_binds_keys()) {
    status.desktop_binds_keys = true;
    return status;
  }
  auto parsed = parse_shortcut(loaded->screenshot_shortcut);
  if (!parsed)
    return std::unexpected("Invalid screenshot shortcut '" + loaded->screenshot_shortcut + "': " + parsed.error().message());
  auto kind = parse_screenshot_capture_mode(loaded->screenshot_shortcut_capture_mode);
  if (!kind) return std::unexpected(kind.error());
  bool bound = false;
  {
    std::shared_lock read(registry.bindings_lock);
    bound = has_binding(registry.bindings, ShortcutBinding{*parsed, *kind});
  }
  status.registered = bound && is_shortcut_registered(registry, *parsed);
  if (!status.repairing && !status.recording && !status.registered && *parsed == print_screen_alone()) {
    if (!print_screen::print_screen_is_held(*registry.print_screen)) {
      // Held by the worker, the key would conflict with our own probe; otherwise ask the server.
      auto probe = registry.hotkeys->probe(shortcut_chord(*parsed));
      status.conflict = !probe && probe.error().code == ErrorCode::kInvalidInput;
    }
  }
  return status;
}

void schedule_shortcut_repair(app::AppContext& app, bool with_retries) {
  auto registry = app.try_state<ShortcutRegistry>();
  if (!registry || registry->repair_pending.exchange(true)) return;
  app::AppContext* context = &app;
  app.runtime().spawn_blocking([context, registry, with_retries] {
    const std::vector<int> delays = with_retries ? std::vector<int>{250, 1000, 3000, 10000, 30000} : std::vector<int>{0};
    std::optional<std::string> remembered;
    bool done = false;
    for (int delay : delays) {
      if (delay > 0 && !registry->sleep_unless_stopping(std::chrono::milliseconds(delay))) break;
      auto result = repair_shortcut_registrations(*context, true);
      if (result && *result) {
        done = true;
        break;
      }
      if (!result) remembered = result.error();
    }
    if (!done && remembered) std::fprintf(stderr, "global shortcut repair failed: %s\n", remembered->c_str());
    registry->repair_pending = false;
  });
}

}  // namespace tessmark::shortcuts

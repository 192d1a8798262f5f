// The shortcut settings change every shortcut command runs: registrations
// first, save second, and a failed save puts the previous registrations back.
// Also the PrintScreen recovery policy that follows each change.
#include <cstdio>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "shortcuts/journal.h"
#include "shortcuts/shortcuts.h"

namespace tessmark::shortcuts {

std::shared_ptr<settings::SettingsState> settings_state(app::AppContext& app) {
  return app.try_state<settings::SettingsState>();
}

ShortcutRegistrationFailure build_shortcut_registration_failure(const settings::AppSettings& settings,
                                                                const ShortcutBinding& binding, bool taken) {
  return {shortcut_feature(settings, binding), shortcut_text(binding.shortcut), taken ? "conflict" : "unavailable"};
}

std::expected<std::optional<ShortcutBinding>, std::string> release_temporary_shortcut_after_update(
    ShortcutRegistry& registry, const ShortcutPlan& targets) {
  std::lock_guard lock(registry.temporary_lock);
  auto& slot = registry.temporary;
  if (!slot.shortcut) return std::optional<ShortcutBinding>();
  const ParsedShortcut shortcut = *slot.shortcut;
  if (!is_shortcut_held(registry, shortcut)) {
    slot = TemporaryShortcut{};
    return std::optional<ShortcutBinding>();
  }
  if (is_shortcut_registered(registry, shortcut)) {
    for (const auto& b : targets) {
      if (b.shortcut == shortcut) {
        slot = TemporaryShortcut{};
        return std::optional<ShortcutBinding>(b);
      }
    }
  }
  if (auto r = unregister_one_shortcut(registry, shortcut); !r)
    return std::unexpected("Failed to release temporary shortcut " + shortcut_diagnostic(shortcut) + ": " + r.error());
  slot = TemporaryShortcut{};
  return std::optional<ShortcutBinding>();
}

TextResult apply_shortcut_targets(ShortcutRegistry& registry, const std::expected<ShortcutPlan, std::string>& targets,
                                  const std::optional<ShortcutBinding>& handed_over) {
  if (!targets) {
    std::lock_guard lock(registry.last_error_lock);
    registry.last_error = targets.error();
    return std::unexpected(targets.error());
  }
  ChangeBracket change(registry);
  ShortcutPlan current;
  {
    std::shared_lock read(registry.bindings_lock);
    for (const auto& b : registry.bindings) {
      if (is_shortcut_registered(registry, b.shortcut)) current.push_back(b);
    }
  }
  bool added_handover = false;
  if (handed_over && !has_shortcut(current, handed_over->shortcut) && is_shortcut_registered(registry, handed_over->shortcut)) {
    current.push_back(*handed_over);
    added_handover = true;
  }
  TextResult result = register_shortcut_set(registry, current, *targets);
  if (!result && added_handover && has_shortcut(current, handed_over->shortcut)) {
    if (auto r = unregister_one_shortcut(registry, handed_over->shortcut); r) {
      std::erase_if(current, [&](const ShortcutBinding& b) { return b.shortcut == handed_over->shortcut; });
    } else {
      result = std::unexpected(combine_rollback_errors(
          result.error(), {"could not release promoted shortcut " + shortcut_diagnostic(handed_over->shortcut) + ": " + r.error()}));
    }
  }
  {
    std::unique_lock write(registry.bindings_lock);
    registry.bindings = current;
  }
  {
    std::lock_guard lock(registry.last_error_lock);
    registry.last_error = result ? std::nullopt : std::optional<std::string>(result.error());
  }
  if (result) {
    std::lock_guard lock(registry.notice_lock);
    registry.notice.reset();
  }
  return result;
}

TextResult print_screen_hotkey_apply_settings(ShortcutRegistry& registry, const settings::AppSettings& settings) {
  auto& state = *registry.print_screen;
  bool wanted = false;
  if (settings.print_screen_auto_recovery_enabled) {
    auto binding = find_print_screen_binding(settings);
    wanted = binding && *binding && (*binding)->kind.is_capture();
  }
  if (state.auto_recovery->exchange(wanted) == wanted) return {};
  {
    std::lock_guard lock(state.supervisor_lock);
    if (state.supervisor) state.supervisor->commands.send(print_screen::SupervisorCommand::kReloadPolicy);
  }
  auto woken = print_screen::wake_print_screen_worker(state);
  if (!woken) std::fprintf(stderr, "%s\n", woken.error().c_str());
  return woken;
}

TextResult apply_shortcut_settings_change(app::AppContext& app, const SettingsEdit& edit,
                                          const std::vector<std::string>& changed_keys) {
  auto settings = settings_state(app);
  if (!settings) return std::unexpected(std::string("settings state is not managed"));
  auto& registry = app.state<ShortcutRegistry>();
  std::lock_guard update(settings->store.update_lock());
  std::lock_guard operation(registry.operation_lock);

  auto old_settings = settings->store.load();
  if (!old_settings) return std::unexpected(old_settings.error());
  settings::AppSettings next = *old_settings;
  if (auto edited = edit(next); !edited) return edited;
  if (auto valid = shortcut_settings_validate_engines(next); !valid) return valid;

  ShortcutPlan snapshot;
  {
    std::shared_lock read(registry.bindings_lock);
    for (const auto& b : registry.bindings) {
      if (is_shortcut_registered(registry, b.shortcut)) snapshot.push_back(b);
    }
  }
  std::optional<ShortcutRegistrationNotice> notice_snapshot;
  {
    std::lock_guard lock(registry.notice_lock);
    notice_snapshot = registry.notice;
  }
  auto targets = plan_shortcut_update_targets(snapshot, *old_settings, next, changed_keys);
  if (!targets) return std::unexpected(targets.error());

  std::optional<ShortcutBinding> handed_over;
  {
    ChangeBracket change(registry);
    auto released = release_temporary_shortcut_after_update(registry, *targets);
    if (!released) return std::unexpected(released.error());
    handed_over = *released;
  }

  if (auto applied = apply_shortcut_targets(registry, *targets, handed_over); !applied) {
    journal_registration(app, "shortcut_registration_failed", "error", "shortcut_registration_failed",
                         next.screenshot_shortcut_enabled);
    return applied;
  }

  if (auto saved = settings->store.save(next); !saved) {
    std::string message = "Failed to save shortcut settings: " + saved.error();
    auto restored = apply_shortcut_targets(registry, snapshot, std::nullopt);
    {
      std::lock_guard lock(registry.notice_lock);
      registry.notice = notice_snapshot;
    }
    if (!restored) message += "; failed to restore previous shortcuts: " + restored.error();
    {
      std::lock_guard lock(registry.last_error_lock);
      registry.last_error = message;
    }
    return std::unexpected(message);
  }

  {
    std::lock_guard lock(registry.notice_lock);
    registry.notice = notice_snapshot;
  }
  // The settings are saved and registered either way; a worker that cannot
  // be woken is reported instead of answered as success.
  auto policy = print_screen_hotkey_apply_settings(registry, next);
  journal_registration(app, "shortcut_registration_succeeded", "success", std::nullopt, next.screenshot_shortcut_enabled);
  if (!policy) return std::unexpected("Shortcut settings were saved; " + policy.error());
  return {};
}

}  // namespace tessmark::shortcuts

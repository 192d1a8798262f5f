// Brings the registered bindings in line with the settings' plan: registers
// what is missing (also what the system dropped), re-maps kinds, unregisters
// what is no longer wanted, and records what failed in the notice.
#include <algorithm>

#include "shortcuts/shortcuts.h"

#include "platform/processes.h"

namespace tessmark::shortcuts {

ShortcutRegistrationNotice desktop_binds_keys_notice() {
  ShortcutRegistrationNotice notice;
  notice.desktop_binds_keys = true;
  // The installed program is on the PATH; a build run from elsewhere is named by its path.
  const std::string self = platform::system_processes().self_executable();
  // An empty path falls back to the bare command name, as the installed path does.
  notice.launch_command = self.empty() || self == "/usr/bin/tessmark" ? "tessmark" : self;
  return notice;
}

// Works in order: choose the plan, find what is still live, register the missing, unregister the
// unwanted, then store bindings, error and notice. A single failure neither stops the run nor
// undoes earlier steps; all are joined into the returned error.
TextResult reconcile_shortcut_registrations(ShortcutRegistry& registry, const settings::AppSettings& settings,
                                            bool leave_print_screen) {
  // Nothing to grab where the desktop binds keys: the notice says so instead of listing every
  // shortcut as refused.
  if (registry.hotkeys && registry.hotkeys->desktop_binds_keys()) {
    std::lock_guard lock(registry.notice_lock);
    registry.notice = desktop_binds_keys_notice();
    return {};
  }
  const ParsedShortcut print = print_screen_alone();
  std::vector<std::string> errors;
  bool plan_error = false;
  auto full = build_shortcut_plan(settings);
  ShortcutPlan plan;
  if (full) {
    plan = std::move(*full);
  } else {
    errors.push_back(full.error());
    plan_error = true;
    // The base plan lets the ordinary shortcuts go on when an output shortcut is faulty. Output
    // bindings are then outside the plan, so the loops below unregister those still live.
    auto base = build_base_shortcut_plan(settings);
    if (!base) {
      // Neither plan: the bindings stay as they are.
      {
        std::lock_guard lock(registry.last_error_lock);
        registry.last_error = base.error();
      }
      std::shared_lock read(registry.bindings_lock);
      std::lock_guard lock(registry.notice_lock);
      registry.notice = ShortcutRegistrationNotice{{}, !registry.bindings.empty(), true, false, {}};
      return std::unexpected(base.error());
    }
    plan = std::move(*base);
  }
  if (leave_print_screen) std::erase_if(plan, [&](const ShortcutBinding& b) { return b.shortcut == print; });

  ShortcutPlan snapshot;
  {
    std::shared_lock read(registry.bindings_lock);
    snapshot = registry.bindings;
  }
  ShortcutPlan kept = snapshot;
  if (leave_print_screen) std::erase_if(kept, [&](const ShortcutBinding& b) { return b.shortcut == print; });
  // The part of kept that is still registered. A shortcut the system dropped is in kept only, so
  // it counts as missing below and is registered again.
  ShortcutPlan live;
  for (const auto& b : kept) {
    if (is_shortcut_registered(registry, b.shortcut)) live.push_back(b);
  }

  // The comparison minds order and kind as well as shortcuts. When all agree, no change bracket is
  // opened and the bindings are not rewritten.
  const bool unchanged = (plan.empty() && kept.empty()) || (plan == live && live == kept);
  std::optional<ChangeBracket> change;
  if (!unchanged) change.emplace(registry);

  bool other_errors = plan_error;
  std::vector<ShortcutRegistrationFailure> failures;
  for (const auto& b : plan) {
    // Matched by shortcut alone: when only the kind differs, as from region to scroll capture, the
    // entry is replaced without registering again.
    auto same = std::find_if(live.begin(), live.end(), [&](const ShortcutBinding& l) { return l.shortcut == b.shortcut; });
    if (same != live.end()) {
      *same = b;
      continue;
    }
    if (auto r = register_one_shortcut(registry, b.shortcut); r) {
      live.push_back(b);
    } else {
      failures.push_back(build_shortcut_registration_failure(settings, b, r.error().taken));
      errors.push_back("Failed to register shortcut " + shortcut_text(b.shortcut) + ": " + r.error().text);
    }
  }
  // A copy, because the loop erases from live while it runs.
  const ShortcutPlan after_registration = live;
  for (const auto& b : after_registration) {
    if (has_shortcut(plan, b.shortcut)) continue;
    if (auto r = unregister_one_shortcut(registry, b.shortcut); r) {
      std::erase_if(live, [&](const ShortcutBinding& l) { return l.shortcut == b.shortcut; });
    } else {
      // The binding remains in live and is therefore stored as still bound.
      errors.push_back("Failed to unregister shortcut " + shortcut_text(b.shortcut) + ": " + r.error());
      other_errors = true;
    }
  }

  // Order of the stored list: the untouched PrintScreen binding, then the plan's order, then
  // leftovers that could not be unregistered.
  ShortcutPlan next;
  if (leave_print_screen) {
    for (const auto& b : snapshot) {
      if (b.shortcut == print) next.push_back(b);
    }
  }
  for (const auto& b : plan) {
    if (has_binding(live, b)) next.push_back(b);
  }
  for (const auto& b : live) {
    if (!has_binding(plan, b)) next.push_back(b);
  }
  if (change) {
    std::unique_lock write(registry.bindings_lock);
    registry.bindings = next;
  }

  std::optional<std::string> joined;
  if (!errors.empty()) {
    std::string text;
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
    joined = std::move(text);
  }
  {
    std::lock_guard error_lock(registry.last_error_lock);
    std::lock_guard notice_lock(registry.notice_lock);
    // This run did not try PrintScreen, so what was known about it must survive: its earlier
    // failure entries are carried over, and an earlier other-errors flag stays set.
    if (leave_print_screen) {
      if (registry.notice) {
        for (const auto& f : registry.notice->failures) {
          auto parsed = parse_shortcut(f.shortcut);
          if (parsed && *parsed == print) failures.push_back(f);
        }
        other_errors = other_errors || registry.notice->has_other_errors;
      } else if (registry.last_error) {
        other_errors = true;
      }
    }
    std::optional<ShortcutRegistrationNotice> notice;
    if (!failures.empty() || other_errors) notice = ShortcutRegistrationNotice{failures, !next.empty(), other_errors, false, {}};
    // A full run replaces last_error, clearing it on success. A run that left PrintScreen out
    // clears it only when there is no notice to store.
    if (!leave_print_screen) {
      registry.last_error = joined;
    } else if (joined) {
      registry.last_error = joined;
    } else if (!notice) {
      registry.last_error.reset();
    }
    registry.notice = std::move(notice);
  }
  // Ends the bracket, if one was opened, only after bindings, error and notice are stored.
  change.reset();
  if (joined) return std::unexpected(*joined);
  return {};
}

}  // namespace tessmark::shortcuts

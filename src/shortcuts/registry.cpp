// Registering single shortcuts and whole sets, the change bracket, and the
// shortcut recording with its temporary PrintScreen registration.
#include "shortcuts/shortcuts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_context.h"

namespace tessmark::shortcuts {
namespace {

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

std::optional<std::uint64_t> system_wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Json notice_to_json(const std::optional<ShortcutRegistrationNotice>& notice) {
  if (!notice) return nullptr;
  Json failures = Json::array();
  for (const auto& f : notice->failures) {
    Json entry = Json::object();
    entry["feature"] = f.feature;
    entry["shortcut"] = f.shortcut;
    entry["reason"] = f.reason;
    failures.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["failures"] = std::move(failures);
  out["hasActiveShortcuts"] = notice->has_active_shortcuts;
  out["hasOtherErrors"] = notice->has_other_errors;
  if (notice->desktop_binds_keys) {
    out["desktopBindsKeys"] = true;
    out["launchCommand"] = notice->launch_command;
  }
  return out;
}

void ShortcutRegistry::set_actions(ShortcutActions actions) {
  std::lock_guard lock(actions_mutex_);
  actions_ = std::move(actions);
}

ShortcutActions ShortcutRegistry::actions() const {
  std::lock_guard lock(actions_mutex_);
  return actions_;
}

void ShortcutRegistry::stop_background() {
  std::lock_guard lock(stop_mutex_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool ShortcutRegistry::sleep_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, delay, [&] { return stopping_; });
}

void deliver_deferred_later(ShortcutRegistry& registry);  // dispatch.cpp

ChangeBracket::ChangeBracket(ShortcutRegistry& registry) : registry_(registry) {
  registry_.change_sequence.fetch_add(1);
  // Dispatches in flight only hand work off, so this wait is short.
  int pauses = 0;
  while (registry_.active_handlers.load() != 0) {
    cpu_pause();
    if (++pauses == 64) {
      std::this_thread::yield();
      pauses = 0;
    }
  }
}

ChangeBracket::~ChangeBracket() {
  registry_.change_sequence.fetch_add(1);
  deliver_deferred_later(registry_);
}

std::expected<void, RegisterFailure> register_one_shortcut(ShortcutRegistry& registry, const ParsedShortcut& shortcut) {
  if (shortcut == print_screen_alone()) {
    auto registered = print_screen::register_print_screen(*registry.print_screen);
    if (registered) return {};
    return std::unexpected(RegisterFailure{registered.error().taken, std::move(registered.error().text)});
  }
  auto grabbed = registry.hotkeys->grab(shortcut.id, shortcut_chord(shortcut));
  if (grabbed) return {};
  // The hotkey layer answers a combination held elsewhere with kInvalidInput.
  if (grabbed.error().code == ErrorCode::kInvalidInput)
    return std::unexpected(RegisterFailure{true, "HotKey already registered: " + shortcut_text(shortcut)});
  return std::unexpected(RegisterFailure{false, grabbed.error().detail});
}

TextResult unregister_one_shortcut(ShortcutRegistry& registry, const ParsedShortcut& shortcut) {
  if (shortcut == print_screen_alone())
    return print_screen::send_print_screen_request(*registry.print_screen, print_screen::RequestTag::kUnregister);
  if (auto released = registry.hotkeys->release(shortcut.id); !released)
    return std::unexpected("Failed to unregister hotkey: " + shortcut_text(shortcut) + " (" + released.error().detail + ")");
  return {};
}

bool is_shortcut_held(ShortcutRegistry& registry, const ParsedShortcut& shortcut) {
  if (shortcut == print_screen_alone()) return print_screen::print_screen_is_held(*registry.print_screen);
  return registry.hotkeys->is_grabbed(shortcut.id);
}

bool is_shortcut_registered(ShortcutRegistry& registry, const ParsedShortcut& shortcut) {
  if (shortcut == print_screen_alone()) return print_screen::print_screen_is_registered(*registry.print_screen);
  return registry.hotkeys->is_grabbed(shortcut.id);
}

std::string combine_rollback_errors(std::string message, const std::vector<std::string>& rollback_errors) {
  if (rollback_errors.empty()) return message;
  message += "; rollback also failed: ";
  for (std::size_t i = 0; i < rollback_errors.size(); ++i) {
    if (i) message += "; ";
    message += rollback_errors[i];
  }
  return message;
}

TextResult register_shortcut_set(ShortcutRegistry& registry, ShortcutPlan& registered, const ShortcutPlan& targets) {
  ShortcutPlan additions, removals;
  for (const auto& b : targets) {
    if (!has_shortcut(registered, b.shortcut)) additions.push_back(b);
  }
  for (const auto& b : registered) {
    if (!has_shortcut(targets, b.shortcut)) removals.push_back(b);
  }
  auto drop = [&](const ParsedShortcut& s) {
    std::erase_if(registered, [&](const ShortcutBinding& b) { return b.shortcut == s; });
  };
  std::vector<ShortcutBinding> added, removed;
  std::vector<std::string> rollback;
  auto undo_additions = [&] {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      if (auto r = unregister_one_shortcut(registry, it->shortcut); r) {
        drop(it->shortcut);
      } else {
        rollback.push_back("could not unregister newly added shortcut " + shortcut_diagnostic(it->shortcut) + ": " + r.error());
      }
    }
  };
  for (const auto& b : additions) {
    if (auto r = register_one_shortcut(registry, b.shortcut); r) {
      registered.push_back(b);
      added.push_back(b);
      continue;
    } else {
      std::string message = "Failed to register shortcut " + shortcut_diagnostic(b.shortcut) + ": " + r.error().text;
      undo_additions();
      return std::unexpected(combine_rollback_errors(std::move(message), rollback));
    }
  }
  for (const auto& b : removals) {
    if (auto r = unregister_one_shortcut(registry, b.shortcut); r) {
      drop(b.shortcut);
      removed.push_back(b);
      continue;
    } else {
      std::string message = "Failed to unregister shortcut " + shortcut_diagnostic(b.shortcut) + ": " + r.error();
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        if (auto again = register_one_shortcut(registry, it->shortcut); again) {
          registered.push_back(*it);
        } else {
          rollback.push_back("could not restore shortcut " + shortcut_diagnostic(it->shortcut) + ": " + again.error().text);
        }
      }
      undo_additions();
      return std::unexpected(combine_rollback_errors(std::move(message), rollback));
    }
  }
  registered = targets;
  return {};
}

std::optional<std::uint64_t> parse_recording_token(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool recording_expired(ShortcutRegistry& registry) {
  if (registry.recording_token.load() == 0) return false;
  auto now = registry.now_ms();
  return now && registry.recording_deadline_ms.load() < *now;
}

namespace {

std::uint64_t new_deadline(ShortcutRegistry& registry) {
  auto now = registry.now_ms();
  return now ? *now + kRecordingLeaseMs : kRecordingLeaseMs;
}

// Ends the recording `token` when it is still the active one: token first, deadline after.
void clear_recording(ShortcutRegistry& registry, std::optional<std::uint64_t> token = std::nullopt) {
  if (token) {
    std::uint64_t expected = *token;
    if (!registry.recording_token.compare_exchange_strong(expected, 0)) return;
  } else {
    registry.recording_token = 0;
  }
  registry.recording_deadline_ms = 0;
}

}  // namespace

TextResult release_temporary_shortcut(ShortcutRegistry& registry, std::optional<std::uint64_t> token) {
  std::lock_guard lock(registry.temporary_lock);
  auto& slot = registry.temporary;
  if (!slot.shortcut || (token && *token != slot.token)) return {};
  if (is_shortcut_held(registry, *slot.shortcut)) {
    if (auto r = unregister_one_shortcut(registry, *slot.shortcut); !r)
      return std::unexpected("Failed to release temporary shortcut " + shortcut_diagnostic(*slot.shortcut) + ": " + r.error());
  }
  slot = TemporaryShortcut{};
  return {};
}

std::expected<std::string, std::string> begin_shortcut_recording(ShortcutRegistry& registry, bool capture_print_screen) {
  std::lock_guard lock(registry.operation_lock);
  ChangeBracket change(registry);
  if (recording_expired(registry)) {
    if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) return std::unexpected(r.error());
    clear_recording(registry);
  }
  if (registry.recording_token.load() != 0) return std::unexpected(std::string("Another shortcut recorder is already active"));
  std::uint64_t token = 0;
  while (token == 0) token = registry.next_recording_token.fetch_add(1) + 1;
  registry.recording_deadline_ms = new_deadline(registry);
  registry.recording_token = token;
  if (capture_print_screen) {
    bool bound = false;
    {
      std::shared_lock read(registry.bindings_lock);
      bound = has_shortcut(registry.bindings, print_screen_alone());
    }
    if (!bound) {
      if (auto r = register_one_shortcut(registry, print_screen_alone()); r) {
        std::lock_guard slot(registry.temporary_lock);
        registry.temporary = TemporaryShortcut{token, print_screen_alone()};
      } else {
        clear_recording(registry, token);
        return std::unexpected("PRINT_SCREEN_CAPTURE_UNAVAILABLE: failed to temporarily register PrintScreen: " + r.error().text);
      }
    }
  }
  return std::to_string(token);
}

std::expected<bool, std::string> renew_shortcut_recording(ShortcutRegistry& registry, std::string_view text) {
  auto token = parse_recording_token(text);
  if (!token) return std::unexpected(std::string("Invalid shortcut recording token"));
  std::lock_guard lock(registry.operation_lock);
  ChangeBracket change(registry);
  if (*token != 0 && *token == registry.recording_token.load()) {
    if (!recording_expired(registry)) {
      registry.recording_deadline_ms = new_deadline(registry);
      return registry.recording_token.load() == *token;
    }
    if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) return std::unexpected(r.error());
    clear_recording(registry);
  }
  return false;
}

TextResult end_shortcut_recording(ShortcutRegistry& registry, std::string_view text) {
  auto token = parse_recording_token(text);
  if (!token || *token == 0) return std::unexpected(std::string("Invalid shortcut recording token"));
  std::lock_guard lock(registry.operation_lock);
  ChangeBracket change(registry);
  if (*token == registry.recording_token.load()) {
    if (auto r = release_temporary_shortcut(registry, *token); !r) return r;
    clear_recording(registry, *token);
  }
  return {};
}

void cleanup_shortcut_recording(ShortcutRegistry& registry) {
  std::lock_guard lock(registry.operation_lock);
  ChangeBracket change(registry);
  if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) {
    {
      std::lock_guard error(registry.last_error_lock);
      registry.last_error = r.error();
    }
    std::fprintf(stderr, "shortcut recording cleanup failed: %s\n", r.error().c_str());
    return;
  }
  clear_recording(registry);
}

}  // namespace tessmark::shortcuts

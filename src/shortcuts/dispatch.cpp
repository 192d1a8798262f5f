// One press or release of a registered shortcut: reported to a live shortcut
// recording, or turned into the action of its binding. Events that meet a
// registry change wait in order and are delivered once it has ended, so a
// release whose press was handled is never lost.
#include <cstdio>

#include "app/app_context.h"
#include "shortcuts/shortcuts.h"
#include "support/panic.h"

namespace tessmark::shortcuts {

void deliver_deferred_later(ShortcutRegistry& registry);

namespace {

using Tag = ShortcutKind::Tag;

// More than this many waiting events means nobody is draining; the rest is dropped.
constexpr std::size_t kDeferredLimit = 256;

// A failed delivery drops only this event; the panic hook records why.
void emit_reported(app::AppContext& app, const char* event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    report_panic(std::current_exception());
  }
}

void emit_target(app::AppContext& app, ShortcutRegistry& registry, const ShortcutActions& actions, const char* event) {
  Json payload = Json::object();
  payload["target"] = actions.foreground_window ? actions.foreground_window() : std::uint64_t{0};
  payload["capturedAt"] = registry.now_ms().value_or(0);
  emit_reported(app, event, payload);
}

void run_action(app::AppContext& app, ShortcutRegistry& registry, const ShortcutKind& kind, bool pressed) {
  const bool on_release = kind.tag == Tag::kMergeScreenshotOutput || kind.tag == Tag::kClipboardCollection;
  if (pressed == on_release) return;
  const ShortcutActions actions = registry.actions();
  auto screenshot = [&](CaptureMode mode, bool annotate) {
    if (actions.screenshot) actions.screenshot(ScreenshotRequest{mode, std::nullopt, std::nullopt, annotate});
  };
  switch (kind.tag) {
    case Tag::kScreenshotRegion: screenshot(CaptureMode::kRegion, false); break;
    case Tag::kCaptureAndAnnotate: screenshot(CaptureMode::kRegion, true); break;
    case Tag::kScrollCaptureManual: screenshot(CaptureMode::kScrollManual, false); break;
    case Tag::kScrollCaptureAuto: screenshot(CaptureMode::kScrollAuto, false); break;
    case Tag::kScreenshotOutput:
      if (actions.screenshot) actions.screenshot(ScreenshotRequest{CaptureMode::kRegion, kind.copy_mode, kind.engine, false});
      break;
    case Tag::kMergeScreenshotOutput:
      emit_reported(app, "screenshot-recording-toggle", nullptr);
      break;
    case Tag::kToggleWindow:
      if (actions.toggle_main_window) actions.toggle_main_window();
      break;
    case Tag::kClipboardCollection:
      if (actions.toggle_clipboard_collection) actions.toggle_clipboard_collection();
      break;
    case Tag::kTextPaste: emit_target(app, registry, actions, "text-paste-shortcut-triggered"); break;
    case Tag::kPathReference: emit_target(app, registry, actions, "path-reference-shortcut-triggered"); break;
  }
}

// False when a change is in progress: the event was not handled.
bool dispatch_now(app::AppContext& app, ShortcutRegistry& registry, const ParsedShortcut& shortcut, bool pressed) {
  const std::uint64_t sequence = registry.change_sequence.load();
  if (sequence & 1) return false;
  registry.active_handlers.fetch_add(1);
  if (registry.change_sequence.load() != sequence) {
    registry.active_handlers.fetch_sub(1);
    return false;
  }
  struct Leave {
    ShortcutRegistry& r;
    bool done = false;
    void now() {
      if (!done) r.active_handlers.fetch_sub(1);
      done = true;
    }
    ~Leave() { now(); }
  } leave{registry};

  std::optional<ShortcutKind> kind;
  {
    std::shared_lock read(registry.bindings_lock);
    for (const auto& b : registry.bindings) {
      if (b.shortcut == shortcut) {
        kind = b.kind;
        break;
      }
    }
  }
  if (registry.recording_token.load() != 0) {
    const std::uint64_t token = registry.recording_token.load();
    if (token == 0) return true;
    const auto now = registry.now_ms();
    if (now && registry.recording_deadline_ms.load() < *now) {
      // The clean-up is itself a change and waits for active_handlers: leave first.
      leave.now();
      app.runtime().spawn_blocking([&registry] { cleanup_shortcut_recording(registry); });
      return true;
    }
    Json payload = Json::object();
    payload["token"] = std::to_string(token);
    payload["shortcut"] = shortcut_text(shortcut);
    payload["state"] = pressed ? "pressed" : "released";
    emit_reported(app, "shortcut-recording-captured", payload);
    return true;
  }
  if (kind) run_action(app, registry, *kind, pressed);
  return true;
}

// Caller holds deferred_lock.
void schedule_drain_locked(ShortcutRegistry& registry) {
  if (registry.draining || registry.deferred.empty() || !registry.app) return;
  if (registry.change_sequence.load() & 1) return;  // the change's end schedules it
  registry.draining = true;
  app::AppContext* app = registry.app;
  app->runtime().spawn_blocking([app, &registry] {
    for (;;) {
      ShortcutRegistry::Deferred next;
      {
        std::lock_guard lock(registry.deferred_lock);
        if (registry.deferred.empty()) {
          registry.draining = false;
          return;
        }
        next = registry.deferred.front();
        registry.deferred.pop_front();
      }
      if (dispatch_now(*app, registry, next.shortcut, next.pressed)) continue;
      std::lock_guard lock(registry.deferred_lock);
      registry.deferred.push_front(next);
      if (registry.change_sequence.load() & 1) {
        registry.draining = false;
        return;
      }
    }
  });
}

void defer(ShortcutRegistry& registry, const ParsedShortcut& shortcut, bool pressed) {
  std::lock_guard lock(registry.deferred_lock);
  if (registry.deferred.size() >= kDeferredLimit) {
    ++registry.deferred_dropped;
    return;
  }
  registry.deferred.push_back({shortcut, pressed});
  schedule_drain_locked(registry);
}

}  // namespace

void deliver_deferred_later(ShortcutRegistry& registry) {
  std::lock_guard lock(registry.deferred_lock);
  schedule_drain_locked(registry);
}

void handle_global_shortcut(app::AppContext& app, const ParsedShortcut& shortcut, bool pressed) {
  auto registry = app.try_state<ShortcutRegistry>();
  if (!registry) return;
  {
    // Events already waiting go first, so a release never overtakes its press.
    std::lock_guard lock(registry->deferred_lock);
    if (!registry->deferred.empty() || registry->draining) {
      if (registry->deferred.size() < kDeferredLimit) registry->deferred.push_back({shortcut, pressed});
      else ++registry->deferred_dropped;
      schedule_drain_locked(*registry);
      return;
    }
  }
  if (!dispatch_now(app, *registry, shortcut, pressed)) defer(*registry, shortcut, pressed);
}

}  // namespace tessmark::shortcuts

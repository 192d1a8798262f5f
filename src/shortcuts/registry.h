// The shortcut registry: the one account of which bindings are registered now,
// registration of single shortcuts and of whole sets with rollback, the
// shortcut recording of the settings view, and the registration notice.
//
// Change protocol: whoever changes `bindings`, the recording fields or the
// temporary shortcut holds `operation_lock` and brackets the change with
// ChangeBracket: `change_sequence` becomes odd, the bracket waits until no
// dispatch is running (`active_handlers` 0), the change is made, and the
// sequence becomes even again. The dispatcher never takes a lock for this: an
// event that meets a change is queued and delivered, in order, once the
// change has ended.
//
// Lock order: the settings update lock, `operation_lock`, then the inner locks
// (`bindings_lock`, `temporary_lock`, `last_error_lock`, `notice_lock`), of
// which only last_error before notice and bindings before notice are nested;
// the PrintScreen worker's lock comes last.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/hotkeys.h"
#include "print_screen/print_screen.h"
#include "shortcuts/plan.h"
#include "support/json.h"

namespace tessmark::app {
class AppContext;
}

namespace tessmark::shortcuts {

using TextResult = std::expected<void, std::string>;

struct ShortcutRegistrationFailure {
  std::string feature;
  std::string shortcut;  // text form
  std::string reason;    // "conflict" or "unavailable"
  bool operator==(const ShortcutRegistrationFailure&) const = default;
};

struct ShortcutRegistrationNotice {
  std::vector<ShortcutRegistrationFailure> failures;
  bool has_active_shortcuts = false;
  bool has_other_errors = false;
  bool operator==(const ShortcutRegistrationNotice&) const = default;
};

// null when absent; {"failures": [...], "hasActiveShortcuts", "hasOtherErrors"}.
Json notice_to_json(const std::optional<ShortcutRegistrationNotice>& notice);

struct TemporaryShortcut {
  std::uint64_t token = 0;  // the recording that owns it
  std::optional<ParsedShortcut> shortcut;
};

// A screenshot the dispatcher asks for.
struct ScreenshotRequest {
  CaptureMode capture_mode = CaptureMode::kRegion;
  std::optional<CopyMode> copy_mode;
  std::optional<OcrEngine> ocr_engine;
  bool annotate = false;
};

// What a pressed shortcut does outside this subsystem; an empty one does nothing.
struct ShortcutActions {
  std::function<void(const ScreenshotRequest&)> screenshot;
  std::function<void()> toggle_main_window;
  std::function<void()> toggle_clipboard_collection;
  std::function<std::uint64_t()> foreground_window;  // 0 when none
};

// Milliseconds since the Unix epoch; none while the clock is before 1970.
using WallClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> system_wall_clock_ms();

inline constexpr std::uint64_t kRecordingLeaseMs = 60000;

class ShortcutRegistry {
 public:
  std::mutex operation_lock;

  mutable std::shared_mutex bindings_lock;
  ShortcutPlan bindings;  // registered now, in their writer's order

  std::atomic<std::uint64_t> change_sequence{0};
  std::atomic<std::int64_t> active_handlers{0};
  std::atomic<std::uint64_t> recording_token{0};
  std::atomic<std::uint64_t> next_recording_token{0};
  std::atomic<std::uint64_t> recording_deadline_ms{0};

  std::mutex temporary_lock;
  TemporaryShortcut temporary;
  std::mutex last_error_lock;
  std::optional<std::string> last_error;
  std::mutex notice_lock;
  std::optional<ShortcutRegistrationNotice> notice;

  // A background repair is scheduled or running.
  std::atomic<bool> repair_pending{false};
  // Set at shutdown: background waits end early.
  void stop_background();
  // Sleeps up to `delay`; false when the shutdown cut it short.
  bool sleep_unless_stopping(std::chrono::milliseconds delay);

  // Wiring, set once at start-up before the first registration.
  std::shared_ptr<platform::Hotkeys> hotkeys;
  std::shared_ptr<print_screen::WindowsPrintScreenHotkey> print_screen;
  WallClock now_ms = system_wall_clock_ms;
  void set_actions(ShortcutActions actions);
  ShortcutActions actions() const;

  // Events that met a change, delivered in order once it has ended.
  struct Deferred {
    ParsedShortcut shortcut;
    bool pressed;
  };
  std::mutex deferred_lock;
  std::deque<Deferred> deferred;
  bool draining = false;
  std::uint64_t deferred_dropped = 0;
  app::AppContext* app = nullptr;  // where deferred events are delivered from

 private:
  mutable std::mutex actions_mutex_;
  ShortcutActions actions_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

// Brackets one change of the registry (the caller holds operation_lock).
class ChangeBracket {
 public:
  explicit ChangeBracket(ShortcutRegistry& registry);
  ~ChangeBracket();
  ChangeBracket(const ChangeBracket&) = delete;
  ChangeBracket& operator=(const ChangeBracket&) = delete;

 private:
  ShortcutRegistry& registry_;
};

// ---- single shortcuts: PrintScreen alone through its worker, the rest through the hotkeys ----
TextResult register_one_shortcut(ShortcutRegistry& registry, const ParsedShortcut& shortcut);
TextResult unregister_one_shortcut(ShortcutRegistry& registry, const ParsedShortcut& shortcut);
// Without asking the PrintScreen worker (its flags only).
bool is_shortcut_held(ShortcutRegistry& registry, const ParsedShortcut& shortcut);
// Asks the PrintScreen worker for PrintScreen alone (up to 500 ms).
bool is_shortcut_registered(ShortcutRegistry& registry, const ParsedShortcut& shortcut);

// Makes the registered shortcuts those of `targets`, with rollback; `registered` says what is registered afterwards.
TextResult register_shortcut_set(ShortcutRegistry& registry, ShortcutPlan& registered, const ShortcutPlan& targets);
std::string combine_rollback_errors(std::string message, const std::vector<std::string>& rollback_errors);

// ---- recording (each under operation_lock, inside a change) ----
std::expected<std::string, std::string> begin_shortcut_recording(ShortcutRegistry& registry, bool capture_print_screen);
std::expected<bool, std::string> renew_shortcut_recording(ShortcutRegistry& registry, std::string_view token);
TextResult end_shortcut_recording(ShortcutRegistry& registry, std::string_view token);
// Caller holds operation_lock and is inside a change; `token` none: whichever recording owns it.
TextResult release_temporary_shortcut(ShortcutRegistry& registry, std::optional<std::uint64_t> token);
// Ends the active recording; a failure goes to last_error and standard error.
void cleanup_shortcut_recording(ShortcutRegistry& registry);
// Active with its deadline passed (a clock before 1970 never expires one).
bool recording_expired(ShortcutRegistry& registry);
std::optional<std::uint64_t> parse_recording_token(std::string_view text);

// ---- dispatch ----
// One press or release of a registered shortcut, on the thread that reports it.
void handle_global_shortcut(app::AppContext& app, const ParsedShortcut& shortcut, bool pressed);

}  // namespace tessmark::shortcuts

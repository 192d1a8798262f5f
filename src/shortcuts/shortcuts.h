// Global shortcuts: the shortcut grammar and the plan the settings ask for,
// the registry of what is registered now (with rollback and the recording
// mode), the dispatch of a pressed shortcut, the procedures that keep
// registrations in line with the settings, the PrintScreen supervisor, and
// the shortcut commands. The bare PrintScreen key goes through print_screen/.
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
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/hotkeys.h"
#include "print_screen/print_screen.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::shortcuts {

// ---- grammar ----
// The shortcut text grammar: "Ctrl+Alt+1", "Alt+Shift+S", "PrintScreen" into
// modifiers and one key, with the text form that names a key by its W3C code
// ("shift+control+KeyA") and parses back into the same shortcut. Pure.

// The keys of the grammar. Stored inside shortcut identifiers: append only.
enum class Key : std::uint8_t {
  kA = 0,  // kA + n is the n-th letter
  kDigit0 = 26,  // kDigit0 + n
  kF1 = 36,  // kF1 + n - 1, up to F24
  kNumpad0 = 60,  // kNumpad0 + n
  kNumpadAdd = 70, kNumpadDecimal, kNumpadDivide, kNumpadMultiply, kNumpadSubtract, kNumpadEnter, kNumpadEqual,
  kNumLock,
  kBackquote = 78, kBackslash, kBracketLeft, kBracketRight, kComma, kEqual, kMinus, kPeriod, kQuote, kSemicolon,
  kSlash,
  kBackspace = 89, kCapsLock, kDelete, kEnd, kEnter, kEscape, kHome, kInsert, kPageDown, kPageUp, kPause,
  kPrintScreen, kScrollLock, kSpace, kTab, kArrowUp, kArrowDown, kArrowLeft, kArrowRight,
  kAudioVolumeUp = 108, kAudioVolumeDown, kAudioVolumeMute, kMediaPlay, kMediaPause, kMediaPlayPause, kMediaStop,
  kMediaTrackNext, kMediaTrackPrevious,
  kCount = 117,
};

// Modifier bits, the platform's (Ctrl 1, Shift 2, Alt 4, Super 8).
using platform::kAlt;
using platform::kCtrl;
using platform::kShift;
using platform::kSuper;

struct ParsedShortcut {
  std::uint32_t mods = 0;
  Key key = Key::kA;
  std::uint32_t id = 0;  // derived from mods and key; unique per combination
  bool operator==(const ParsedShortcut&) const = default;
};

ParsedShortcut make_shortcut(std::uint32_t mods, Key key);
// The shortcut an identifier stands for; none for an identifier no shortcut has.
std::optional<ParsedShortcut> shortcut_from_id(std::uint32_t id);

// W3C UI Events `code` name of a key: "KeyA", "Digit1", "Numpad0", "PrintScreen".
std::string_view key_code_name(Key key);
// "shift+control+alt+super+" as present, then the key's code name.
std::string shortcut_text(const ParsedShortcut& shortcut);
// Modifiers, key and identifier written out, for failure messages.
std::string shortcut_diagnostic(const ParsedShortcut& shortcut);
platform::KeyChord shortcut_chord(const ParsedShortcut& shortcut);
bool is_digit_key(Key key);  // top row or keypad

struct ShortcutTokenError {
  enum class Kind : std::uint8_t { kUnsupportedKey = 0, kEmptyToken = 1, kInvalidFormat = 2 };
  Kind kind;
  std::string text;  // the whole string, or the token for kUnsupportedKey
  std::string message() const;
};

std::expected<ParsedShortcut, ShortcutTokenError> parse_shortcut(std::string_view text);

// PrintScreen without modifiers.
ParsedShortcut print_screen_alone();

// ---- plan ----
// What the settings ask to be bound: the shortcut plan (an ordered list of
// bindings, no shortcut twice) with its messages, the feature names by which
// commands and the registration notice address a binding, and the target list
// of a shortcut settings change. Pure functions of the settings.

// Stored in payloads and journals by name; the numbers are the wire order.
enum class CaptureMode : std::uint8_t { kRegion = 0, kScrollManual = 1, kScrollAuto = 2 };
enum class CopyMode : std::uint8_t { kNone = 0, kImage = 1, kImagePath = 2, kOcrMarkdown = 3, kOcrPlaintext = 4 };
enum class OcrEngine : std::uint8_t { kLocal = 0, kOllama = 1, kLlamaCpp = 2 };

std::string_view copy_mode_name(CopyMode mode);      // "none", "image", ...
std::string_view ocr_engine_name(OcrEngine engine);  // "local", "ollama", "llama_cpp"
std::string_view capture_mode_name(CaptureMode mode);

struct ShortcutKind {
  enum class Tag : std::uint8_t {
    kScreenshotRegion = 0,
    kCaptureAndAnnotate = 1,
    kMergeScreenshotOutput = 2,
    kScrollCaptureManual = 3,
    kScrollCaptureAuto = 4,
    kScreenshotOutput = 5,
    kToggleWindow = 6,
    kClipboardCollection = 7,
    kTextPaste = 8,
    kPathReference = 9,
  };
  Tag tag = Tag::kScreenshotRegion;
  OcrEngine engine = OcrEngine::kLocal;  // kScreenshotOutput only
  CopyMode copy_mode = CopyMode::kNone;  // kScreenshotOutput only

  static ShortcutKind of(Tag tag) { return ShortcutKind{tag}; }
  static ShortcutKind output(OcrEngine engine, CopyMode mode) { return ShortcutKind{Tag::kScreenshotOutput, engine, mode}; }
  // The six kinds that take a screenshot.
  bool is_capture() const;
  bool operator==(const ShortcutKind& other) const;
};

struct ShortcutBinding {
  ParsedShortcut shortcut;
  ShortcutKind kind;
  bool operator==(const ShortcutBinding&) const = default;  // same binding
};

using ShortcutPlan = std::vector<ShortcutBinding>;

std::expected<ShortcutKind, std::string> parse_screenshot_capture_mode(std::string_view mode);

// Appends {shortcut of `text`, kind} after the checks, or answers the first failure.
std::expected<void, std::string> add_shortcut_binding(ShortcutPlan& plan, std::string_view label, std::string_view text,
                                                      ShortcutKind kind);
std::expected<ShortcutPlan, std::string> build_base_shortcut_plan(const settings::AppSettings& settings);
std::expected<ShortcutPlan, std::string> build_shortcut_plan(const settings::AppSettings& settings);
// The binding of PrintScreen alone (full plan, else base plan), none, or the base plan's failure.
std::expected<std::optional<ShortcutBinding>, std::string> find_print_screen_binding(const settings::AppSettings& settings);

// Both engine profiles must give a plan; the first failure ("local" first).
std::expected<void, std::string> shortcut_settings_validate_engines(const settings::AppSettings& settings);

// "screenshot", ..., "path_reference" for ordinary bindings (by the enabled
// setting whose text gives its shortcut, else "shortcut"), "output_image" etc.
// for output bindings.
std::string shortcut_feature(const settings::AppSettings& settings, const ShortcutBinding& binding);
// The key a settings change names a binding by: the feature, or for output
// bindings "local." / "ollama." before it.
std::string shortcut_feature_key(const settings::AppSettings& settings, const ShortcutBinding& binding);

// The new plan, less each binding the old plan also had that is not
// registered now and whose feature key is not among `changed_keys`.
std::expected<ShortcutPlan, std::string> plan_shortcut_update_targets(const ShortcutPlan& registered,
                                                                      const settings::AppSettings& old_settings,
                                                                      const settings::AppSettings& new_settings,
                                                                      const std::vector<std::string>& changed_keys);

bool has_shortcut(const ShortcutPlan& plan, const ParsedShortcut& shortcut);
bool has_binding(const ShortcutPlan& plan, const ShortcutBinding& binding);

// ---- registry ----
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
  // The desktop binds keys itself: no failures, the settings offer the command-line actions
  // to bind there, run through `launch_command`.
  bool desktop_binds_keys = false;
  std::string launch_command;
  bool operator==(const ShortcutRegistrationNotice&) const = default;
};

// The notice where the desktop binds keys (it lends none to programs).
ShortcutRegistrationNotice desktop_binds_keys_notice();

// null when absent; {"failures": [...], "hasActiveShortcuts", "hasOtherErrors"}, plus
// "desktopBindsKeys" and "launchCommand" where the desktop binds keys.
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
// A refused registration: `taken` when another program (or another binding) holds the combination.
struct RegisterFailure {
  bool taken = false;
  std::string text;
};
std::expected<void, RegisterFailure> register_one_shortcut(ShortcutRegistry& registry, const ParsedShortcut& shortcut);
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

// ---- procedures ----
// The procedures that bring registrations in line with the settings: the
// shortcut settings change (register first, save second), the reconciliation,
// the repair and status, the PrintScreen recovery policy and its supervisor.

// The failure entry of a binding whose registration failed: "conflict" when the combination is
// `taken`, "unavailable" otherwise.
ShortcutRegistrationFailure build_shortcut_registration_failure(const settings::AppSettings& settings,
                                                                const ShortcutBinding& binding, bool taken);

// The caller is inside a change. A temporary recording shortcut still held and
// among the targets is handed over; any other is released.
std::expected<std::optional<ShortcutBinding>, std::string> release_temporary_shortcut_after_update(
    ShortcutRegistry& registry, const ShortcutPlan& targets);

// Registers the targets in place of what is registered (a change of its own);
// stores the outcome in bindings, last_error and notice.
TextResult apply_shortcut_targets(ShortcutRegistry& registry, const std::expected<ShortcutPlan, std::string>& targets,
                                  const std::optional<ShortcutBinding>& handed_over);

// Edits a copy of the settings, validates both engine profiles, registers the
// target bindings and saves; a failed save puts the previous registrations back.
using SettingsEdit = std::function<TextResult(settings::AppSettings&)>;
TextResult apply_shortcut_settings_change(app::AppContext& app, const SettingsEdit& edit,
                                          const std::vector<std::string>& changed_keys);

// Caller holds operation_lock. Brings bindings in line with the settings' plan.
TextResult reconcile_shortcut_registrations(ShortcutRegistry& registry, const settings::AppSettings& settings,
                                            bool leave_print_screen);

// Recomputes PrintScreen automatic recovery; when it changes, tells the
// supervisor and wakes the worker. Answers the wake's failure, if any.
TextResult print_screen_hotkey_apply_settings(ShortcutRegistry& registry, const settings::AppSettings& settings);

// The registration notice for the live state; none when there is nothing to report.
std::expected<std::optional<ShortcutRegistrationNotice>, std::string> current_registration_notice(app::AppContext& app);

// True when the plan was applied, false while a recording is active.
std::expected<bool, std::string> repair_shortcut_registrations(app::AppContext& app, bool automatic);

struct ScreenshotShortcutStatus {
  bool enabled = false;
  std::string shortcut;
  bool registered = false;
  bool recording = false;
  bool repairing = false;
  bool conflict = false;
  bool desktop_binds_keys = false;  // nothing to register: the desktop's key binding runs the capture
  Json to_json() const;
};
std::expected<ScreenshotShortcutStatus, std::string> screenshot_shortcut_status(app::AppContext& app);

// Starts the background repair unless one is pending: with retries after 250,
// 1000, 3000, 10000 and 30000 ms, else once at once.
void schedule_shortcut_repair(app::AppContext& app, bool with_retries);

// ---- the PrintScreen supervisor ----
enum class CheckOutcome : std::uint8_t { kNotApplicable = 0, kHealthy = 1, kBusy = 2, kRepaired = 3, kFailed = 4 };
struct CheckResult {
  CheckOutcome outcome = CheckOutcome::kNotApplicable;
  std::string error;
};
// One check: skipped (busy) whenever a settings change or registry operation holds its lock.
CheckResult print_screen_supervisor_check(app::AppContext& app);
// Starts the thread once; its failure is reported and the application goes on without it.
void start_print_screen_supervisor(app::AppContext& app);

// The settings of the running application (load, save, the update lock).
std::shared_ptr<settings::SettingsState> settings_state(app::AppContext& app);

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

// Start-up and process lifecycle: the run lock, reopen requests, the panic
// hook, the start-up settings, the quit guard, the tray and start at login.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/autostart.h"
#include "platform/sockets.h"
#include "platform/tray.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/result.h"
#include "support/run_names.h"
#include "support/unique_fd.h"

namespace tessmark::startup {

// ---- names ----
// Journal names and run identities that never repeat within a process:
// timestamped names with a process-wide counter, and strictly rising run milliseconds.

using ::tessmark::next_run_ms;
using ::tessmark::next_run_ms_at;
using ::tessmark::unique_timestamp_name;
using ::tessmark::unique_timestamp_name_at;

// Canonical decimal of a value in 1..limit (no sign, no leading zero).
bool is_positive_decimal(std::string_view text, std::int64_t limit);

// ---- panic hook ----
// The process panic hook: hands where a panic happened (never its message) to
// a recorder, the application error journal in the running program, then to
// the previous hook.

// sourceModule for a panic location's file path, chosen by its base name.
std::string classify_panic_source(std::string_view file_path);

struct PanicSite {
  std::string source_module;  // classify_panic_source of the file
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
// `ending`: the process is about to end, so the recorder waits until the record is written.
using PanicRecorder = std::function<void(const std::optional<PanicSite>& site, bool ending)>;

// Once per process; later calls do nothing. Also installs the std::terminate
// handler, so a failure outside any task boundary takes the same path.
void install_panic_hook(PanicRecorder record);

// ---- reopen channel ----
// The reopen channel: a later launch asks the running instance to bring its
// main window back, over a same-user Unix socket named after the run lock.

// What a later launch asks of the running instance (`tessmark --capture`, ...), as the one
// byte it sends; a plain launch asks to show the window.
enum class LaunchAction : char { kShow = 'R', kCapture = 'C', kScrollCapture = 'S', kQuit = 'Q' };
std::optional<LaunchAction> launch_action_of(char byte);

// Bounded queue of requests, one of each action: a burst of launches asking the same thing
// collapses into one.
class ReopenQueue {
 public:
  enum class Push { kQueued, kFull, kClosed };
  Push try_push(LaunchAction action = LaunchAction::kShow);
  // Waits for a request (oldest first), stored in `action` when given; false once the queue is
  // closed and empty.
  bool wait(LaunchAction* action = nullptr);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<LaunchAction> pending_;
  bool closed_ = false;
};

// Managed state: the receiving end until the main window's first page load takes it.
struct ReopenRequests {
  std::mutex mutex;
  std::shared_ptr<ReopenQueue> receiver;
};

// "Tessmark.Reopen.1." + SHA-256 (hex) of the canonical lock path as UTF-16LE code units.
std::string reopen_channel_id(const std::string& lock_path);

// Folder of the socket: $XDG_RUNTIME_DIR when it is ours and private, else a private
// folder of ours under /tmp. Created 0700 and checked for owner and mode.
Result<std::string> reopen_socket_dir();
std::string reopen_socket_path(const std::string& dir, const std::string& channel_id);

// The running instance's listening end; destroying it stops the listener and closes the queue.
class ReopenEndpoint {
 public:
  static Result<std::unique_ptr<ReopenEndpoint>> create(const std::string& lock_path,
                                                        std::shared_ptr<ReopenQueue> queue);
  ~ReopenEndpoint();
  const std::string& socket_path() const { return socket_path_; }

 private:
  ReopenEndpoint() = default;
  void serve();
  UniqueFd listen_fd_;
  std::optional<platform::WakeSignal> wake_;
  std::string socket_path_;
  std::shared_ptr<ReopenQueue> queue_;
  std::thread thread_;
};

// Second launch: true when the running instance accepted the request within `deadline`.
bool send_reopen_request(const std::string& lock_path, std::chrono::milliseconds deadline = std::chrono::seconds(8),
                         LaunchAction action = LaunchAction::kShow);

// ---- run lock ----
// The run lock: one running instance per user account, held by an flock on
// "runtime.lock" for the whole life of the process.

// Held run lock; closing `fd` (when the process ends) releases it.
struct RuntimeProcessLock {
  std::string path;
  UniqueFd fd;
  RuntimeProcessLock() = default;
  RuntimeProcessLock(const RuntimeProcessLock&) = delete;
  RuntimeProcessLock& operator=(const RuntimeProcessLock&) = delete;
  ~RuntimeProcessLock();
};

// $XDG_DATA_HOME (default ~/.local/share, else the temporary folder) /com.pix-hub.desktop/runtime.lock.
std::string runtime_lock_path();

// Takes the lock at `path`; StorageError kRuntimeAlreadyRunning when another process holds it.
storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock(const std::string& path);
inline storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock() {
  return acquire_runtime_lock(runtime_lock_path());
}

// ---- startup commands ----
// Commands of the process lifecycle that the front end calls.

inline constexpr const char* kAdministratorRelaunchUnsupported = "administrator relaunch is not supported on Linux";

// restart_as_administrator (unsupported here), get_administrator_status and the
// lifecycle commands (startup.h).
Result<void> register_startup_commands(commands::Dispatcher& dispatcher);

struct RuntimeProcessLock;

// The settings keys start-up reads. Filled from the loaded settings (defaults until they load).
struct StartupSettings {
  bool hide_to_tray_on_startup = false;
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
};

// The one call site of the settings load at start-up; an error text means "use the defaults".
std::expected<StartupSettings, std::string> load_startup_settings(settings::SettingsState& settings);

// 0 becomes 1, above 365 becomes 365.
std::uint64_t clamp_retention_days(std::uint64_t days);

// True only when "--startup" is an argument (exact, case-sensitive) and the setting asks for the tray.
bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings);

struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair_running{false};
  std::vector<std::string> launch_args;  // the process's arguments, fixed for the run
};

// True when one argument is exactly "--startup" (a start at login).
bool is_startup_argument_present(const std::vector<std::string>& args);

// ---- interface texts of the tray and the quit dialog ----

// "en_US" for English in any spelling ("en", "EN-us", ...), else "zh_CN".
std::string ui_language(std::string_view language);
// The text of `key` in `language`; "" for an unknown key.
std::string ui_text(std::string_view key, std::string_view language);

// ---- the window shell's part in the lifecycle ----

// What the window shell lends the lifecycle once it runs; every member may be empty
// (the headless harness has no shell).
struct ShellControl {
  struct QuitDialog {
    std::string title, message, quit_label, keep_label;
  };
  // Shows the dialog without waiting; `answer(true)` when the user chose to quit.
  std::function<void(QuitDialog, std::function<void(bool)>)> show_quit_dialog;
  // Asks the event loop to end with code 0; false when it cannot be reached.
  std::function<bool()> exit_loop;
  // Brings the main window forward (restore, show, focus).
  std::function<Result<void>()> restore_main_window;
  // Brings the main window forward once its page has loaded; nothing before.
  std::function<void()> restore_main_window_if_ready;
  // Writes `text` to standard error and shows it in a warning box.
  std::function<void(std::string)> show_warning;
};

// Stops and checks of services whose subsystems plug in later (clipboard collection,
// shortcuts, privacy, mirror timer, automation server, LAN discovery and transfers).
// Each subsystem sets its own member; an empty member means the service is absent.
struct LifecycleHooks {
  std::mutex mutex;
  std::function<bool()> lan_file_transfers_active;
  // True while this device hosts a LAN sync group that other devices are in.
  std::function<bool()> lan_hosting_for_others;
  // Called once by setup, in this order: privacy, mirror timer, automation server start,
  // LAN discovery (after the LAN temporary cleanup), clipboard collection, shortcuts
  // and the PrintScreen supervision.
  std::function<void()> start_privacy;
  std::function<void()> start_mirror_timer;
  std::function<void()> start_automation_server;
  std::function<void()> start_lan_discovery;
  std::function<void()> start_clipboard_collection;
  std::function<void()> start_shortcuts;
  // The tray's "Take screenshot": a region capture, as the screenshot shortcut starts one.
  std::function<void()> take_screenshot;
  // The tray's clipboard-collection toggle; an error text when it failed.
  std::function<std::expected<void, std::string>(bool)> set_clipboard_collection_enabled;
  // Called once by shutdown before the OCR runtime and the journals stop.
  std::vector<std::pair<std::string, std::function<void()>>> stop_services;
};

// ---- quit guard ----

enum class QuitStatus { kClear, kBusy, kUnknown };

struct ExitGuard {
  std::mutex mutex;
  std::uint64_t serial = 0;
  bool pending = false;
  bool dialog_open = false;
  std::chrono::milliseconds answer_timeout{3000};
};

// Asks the main window whether work would be lost; quits or asks the user once it knows.
void request_application_quit(app::AppContext& context);
// The main window's answer, or the time-out (status kUnknown). Acts only on the waiting serial.
void confirm_quit_dialog(app::AppContext& context, std::uint64_t serial, QuitStatus status);
// The message key of the confirmation, or none when the quit goes ahead at once.
// `hosting`: this device hosts a group others are in (said when nothing else is).
std::optional<std::string> quit_message_key(QuitStatus status, bool transfers_active, bool hosting = false);

// What `run` hands to the wiring of the managed states.
struct StartupInputs {
  StartupSettings settings;
  std::shared_ptr<settings::SettingsState> settings_state;  // null: a new one
  std::shared_ptr<RuntimeProcessLock> run_lock;  // null in the headless harness
  std::shared_ptr<storage::StorageState> store;
  std::vector<std::string> args;
  bool stdout_is_protocol = false;  // the headless harness: replies only on standard output
};

// Registers start-up's own states (flags, quit guard, lifecycle hooks, start-at-login
// control, the run lock) and returns `start_hidden`. Every other subsystem registers
// its own; main/command_registry.cpp calls them in order.
bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs);

// ---- tray ----

// The tray's six items by id ("show", "topmost", "autostart", "clipboard_collection",
// "screenshot", "quit"); registered by setup only when a tray could be built.
struct TrayMenuState {
  std::shared_ptr<platform::Tray> tray;
};

// The label of a tray item in `language`; "" for an unknown id.
std::string tray_item_label(std::string_view language, std::string_view id);
// The items with their labels and first states, in menu order.
std::vector<platform::TrayItem> tray_menu_items(std::string_view language, bool clipboard_collection_checked,
                                                std::optional<bool> autostart_checked);
// True while a tray host shows the icon. Only then does closing the main window hide it;
// otherwise the close runs the guarded quit, since nothing could bring a hidden window back.
bool tray_is_shown(app::AppContext& context);
// Sets a check mark when the tray exists; failures are dropped.
void tray_item_set_checked(app::AppContext& context, const std::string& id, bool checked);
// A click on a menu item (its check mark already flipped). Main thread.
void handle_tray_event(app::AppContext& context, const std::string& id);
// Builds the tray and registers TrayMenuState; the error when no tray can be shown.
Result<void> build_tray(app::AppContext& context, const std::string& language,
                        const std::function<Result<std::shared_ptr<platform::Tray>>(const platform::TraySpec&)>& create);

// ---- start at login ----

struct StartupStatus {
  bool enabled = false;
  bool administrator = false;
  bool operator==(const StartupStatus&) const = default;
};

// Everything needed to put the entry back exactly: the entry's bytes (none: no entry).
// The Windows approval value and logon task have no counterpart here and stay none.
struct StartupSnapshot {
  StartupStatus status;
  std::optional<std::string> run_value;
  std::optional<std::string> approval;
  std::optional<std::string> task_xml;
  bool operator==(const StartupSnapshot&) const = default;
};

// Quotes one Exec argument as desktop entries require ("..." with \", \`, \$, \\ escaped,
// and the escape of "\" and "%" that the key's value adds on top).
std::string desktop_exec_quote(std::string_view argument);
// The inverse for an Exec value: its arguments, or none when the value is malformed.
std::optional<std::vector<std::string>> desktop_exec_split(std::string_view exec);
// The whole entry that starts `executable` with "--startup".
std::string autostart_entry(const std::string& executable);

struct StartupModeControl {
  std::mutex lock;  // serialises every read and change of the entry
  platform::Autostart* autostart = &platform::system_autostart();
  std::function<std::string()> executable;  // empty: the running program
};

std::expected<StartupSnapshot, std::string> inspect_startup_state(app::AppContext& context);
std::expected<StartupStatus, std::string> read_startup_status(app::AppContext& context);
std::expected<StartupStatus, std::string> apply_startup_mode(app::AppContext& context, bool enabled, bool administrator);

// ---- setup step and start-up maintenance ----

struct SetupInputs {
  std::string language;  // of the settings as loaded at start
  // Builds the system tray; empty: no tray (tests).
  std::function<Result<std::shared_ptr<platform::Tray>>(const platform::TraySpec&)> create_tray;
  std::string lan_temp_root;  // the per-user folder that holds LAN temporary roots
};
// Starts the background work, builds the tray, starts the maintenance jobs. Main thread.
void setup_application(app::AppContext& context, const SetupInputs& inputs);

// Turns images left in "assets/ocr" without a record into OCR records with an empty
// text; answers how many. Images queued for collection are left alone, and a file
// that fails is journalled and skipped so that the others still recover.
struct RecoveryReport {
  std::uint64_t recovered = 0;
  std::vector<std::string> failures;  // display texts, one per failed file
};
storage::StorageResult<RecoveryReport> recover_interrupted_ocr_images(storage::StorageState& store);
// Registers the files in "assets/paste" that no asset_files row knows (a save killed
// before its commit) and queues them for collection; `recovered` counts them.
storage::StorageResult<RecoveryReport> queue_unrecorded_paste_files(storage::StorageState& store);
// The capture time a file name gives ("<ms>-..."), or none.
std::optional<std::int64_t> capture_time_from_name(std::string_view stem, std::int64_t now_ms);

struct StorageGcOptions {
  std::optional<std::int64_t> now_ms;
  std::int64_t purge_after_ms = 2'592'000'000;
  std::int64_t gc_grace_ms = 604'800'000;
  std::uint32_t batch_limit = 256;
  // Called between two steps of the purge, with the store free (tests pause there).
  std::function<void()> between_purge_steps;
};
storage::StorageResult<storage::AssetGcReport> startup_storage_gc(storage::StorageState& store,
                                                                  const StorageGcOptions& options);
// Archive by age, purge, orphan queueing and one collection pass; one summary line.
void startup_storage_maintenance(app::AppContext& context);
// Starts the first builds of the records' in-memory copies (records::start_record_copies) and,
// on their thread once built, the orders the archives' first pages are cut from.
void start_record_copies(app::AppContext& context);

// The start's storage maintenance is heavy work on the store at a million records (its
// queueing and collection hold the whole store): it waits until the main page is ready and the windows have called nothing for
// `quiet` (its first lists, a user's first searches), or `limit` after this call at the latest
// (also when no page comes). Once only; not after shutdown's stops have begun.
void defer_start_store_work(app::AppContext& context, std::function<void()> work, std::chrono::milliseconds quiet,
                            std::chrono::milliseconds limit);
// The main window's page is ready (any thread; later calls change nothing).
void note_main_page_ready(app::AppContext& context);
// A window's page called a command other than a status read (any thread).
void note_window_call(app::AppContext& context);

// The per-user folder for LAN temporary roots: $XDG_CACHE_HOME/tessmark/lan (else
// ~/.cache/tessmark/lan), on disk; created 0700 and checked to be ours and no link. Error
// text on failure.
std::expected<std::string, std::string> lan_temp_root_folder();
// Removes the abandoned LAN temporary roots in `folder` (marker ours, not locked by a live
// instance); never follows links. Answers how many were removed.
std::size_t cleanup_lan_temp_dirs(app::AppContext& context, const std::string& folder);

// ---- commands ----

// Window, quit and start-at-login commands, and the tray's language and autostart mark.
Result<void> register_lifecycle_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::startup

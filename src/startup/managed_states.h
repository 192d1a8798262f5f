// The managed states that start-up registers, in their fixed order, with the
// initial contents each owning subsystem starts from. States of subsystems not
// built yet are small placeholders here; built subsystems manage their own
// (diagnostics journals, OCR service: see main/command_registry.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::capture_diagnostics {
class AppDiagnostics;
}

namespace tessmark::startup {

struct RuntimeProcessLock;

// The settings keys start-up reads. Filled from the loaded settings (defaults until they load).
struct StartupSettings {
  bool hide_to_tray_on_startup = false;
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
  bool freeze_on_screenshot = false;
  bool hide_on_screenshot = true;
  bool recording_hud_hide_on_capture = false;
  std::string language = "zh_CN";
};

// The one call site of the settings load at start-up; an error text means "use the defaults".
std::expected<StartupSettings, std::string> load_startup_settings();

// 0 becomes 1, above 365 becomes 365.
std::uint64_t clamp_retention_days(std::uint64_t days);

// True only when "--startup" is an argument (exact, case-sensitive) and the setting asks for the tray.
bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings);

struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair_running{false};
};

struct ExitGuard {
  std::mutex mutex;
  std::uint64_t serial = 0;
  bool pending = false;
  bool dialog_open = false;
};

namespace markdown_mirror {
struct Runtime {
  std::mutex mutex;  // seven shared parts, all empty until the mirror runs
  bool running = false;
};
}  // namespace markdown_mirror

struct CaptureSources {
  std::mutex mutex;
  std::map<std::string, Json> entries;
};

struct LanSession {
  std::string state = "stopped";
  std::string device_name;
  Json sending_selection = Json::object();
  std::uint64_t interval_seconds = 5;
  std::optional<std::string> error;
};

struct LanSyncState {
  std::mutex mutex;
  // Set by record-changing commands after a change; the session worker takes it back.
  std::atomic<bool> local_changes_pending{false};
  LanSession session;
  std::string network_status = "idle";
};

// Device name from "lan-device-name.txt", else $COMPUTERNAME / $HOSTNAME, else "Tessmark · linux".
std::string lan_device_name(const std::string& data_dir);
std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir);

struct AutomationState {
  std::mutex mutex;
  bool running = false;
};
struct AiAssistantRuntimeState {
  std::mutex mutex;
  std::map<std::string, std::function<void()>> cancel_handles;
};
struct DropFileState {
  std::mutex mutex;
  std::map<std::string, Json> transfers;
};
struct DiscoveryState {
  std::mutex mutex;  // five shared parts, empty until discovery starts
};
struct ScrollCaptureManager {
  std::mutex mutex;
  std::optional<Json> session;
  std::map<std::string, Json> table;
};
std::shared_ptr<ScrollCaptureManager> new_scroll_capture_manager();

struct FreezeOptions {
  std::string language;
  bool hide_on_screenshot = false;
  bool recording_hud_hide_on_capture = false;
};
struct FrozenCaptureManager {
  std::mutex mutex;
  std::optional<Json> active;
  std::optional<FreezeOptions> freeze_options;
};
void apply_frozen_capture_settings(FrozenCaptureManager& manager, const StartupSettings& settings);

struct RecordingHudState {
  std::mutex mutex;
  std::optional<Json> snapshot;
};
struct ShortcutRegistry {
  std::mutex mutex;
  std::map<std::string, std::string> registered;
};
struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<Json> pending;
};
struct ScreenshotCancelGen {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};
struct ScreenshotPlatformState {};

// Stop protocol of the PrintScreen supervisor thread: a one-byte stop message,
// up to 4 s for the acknowledgement, then join or let go.
class ByteChannel {
 public:
  bool send(char byte);  // false when the receiving side is gone
  // Waits up to `timeout`; nullopt on time-out or when the sender is gone.
  std::optional<char> receive(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char> bytes_;
  bool closed_ = false;
};

struct PrintScreenSupervisor {
  std::shared_ptr<ByteChannel> stop;
  std::shared_ptr<ByteChannel> ack;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct WindowsPrintScreenHotkey {
  std::mutex mutex;
  bool hook_worker_running = false;
  std::optional<PrintScreenSupervisor> supervisor;
};
void stop_print_screen_supervisor(std::optional<PrintScreenSupervisor> handle);

// What `run` hands to the registration step.
struct StartupInputs {
  StartupSettings settings;
  std::shared_ptr<capture_diagnostics::AppDiagnostics> diagnostics;  // started by `run`; null: started later
  std::shared_ptr<RuntimeProcessLock> run_lock;  // null in the headless harness
  std::shared_ptr<storage::StorageState> store;
  std::vector<std::string> args;
};

// Registers start-up's own states in order and returns `start_hidden`. StorageState is
// taken from `inputs` in its place; the journals and OCR states come from their subsystems.
bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs);

}  // namespace tessmark::startup

// Builds the managed states in their registration order with their initial contents.
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "ai_assistant/ai_assistant.h"
#include "capture/capture.h"
#include "lan_sync/automation/automation.h"
#include "lan_sync/lan_sync.h"
#include "markdown_mirror/markdown_mirror.h"
#include "platform/windows.h"
#include "print_screen/print_screen.h"
#include "records/records.h"
#include "screenshot_recording/screenshot_recording.h"
#include "scroll_capture/scroll_capture.h"
#include "shortcuts/shortcuts.h"
#include "source_apps/source_apps.h"
#include "startup/startup.h"

namespace tessmark::startup {
namespace {

template <class T>
void manage_once(app::AppContext& context, std::shared_ptr<T> state) {
  // A type registered twice is a programming error, as the shell treats it.
  if (!context.manage<T>(std::move(state))) {
    std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
    std::abort();
  }
}

}  // namespace

std::expected<StartupSettings, std::string> load_startup_settings(settings::SettingsState& settings) {
  auto loaded = settings.store.load();
  if (!loaded) return std::unexpected(loaded.error());
  StartupSettings out;
  out.hide_to_tray_on_startup = loaded->hide_to_tray_on_startup;
  out.app_diagnostics_enabled = loaded->app_diagnostics_enabled;
  out.capture_diagnostics_enabled = loaded->capture_diagnostics_enabled;
  out.capture_diagnostics_retention_days = loaded->capture_diagnostics_retention_days;
  return out;
}

std::uint64_t clamp_retention_days(std::uint64_t days) {
  if (days == 0) return 1;
  return days > 365 ? 365 : days;
}

bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings) {
  for (const auto& arg : args) {
    if (arg == "--startup") return settings.hide_to_tray_on_startup;
  }
  return false;
}

bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs) {
  const StartupSettings& settings = inputs.settings;
  const bool start_hidden = compute_start_hidden(inputs.args, settings);

  auto flags = std::make_shared<RuntimeFlags>();
  flags->launch_args = inputs.args;
  manage_once(context, flags);
  manage_once(context, std::make_shared<ExitGuard>());
  manage_once(context, std::make_shared<LifecycleHooks>());
  manage_once(context, std::make_shared<StartupModeControl>());
  manage_once(context, inputs.settings_state ? inputs.settings_state : std::make_shared<settings::SettingsState>());
  if (inputs.run_lock) manage_once(context, inputs.run_lock);
  if (inputs.store) manage_once(context, inputs.store);
  manage_once(context, std::make_shared<markdown_mirror::Runtime>());
  auto sources = std::make_shared<source_apps::SourceApps>(context, platform::system_windows());
  manage_once(context, sources);
  manage_once(context, std::static_pointer_cast<capture::CaptureSourceRecorder>(sources));
  manage_once(context, lan_sync::load_lan_device_name(context.data_dir()));
  // Every committed record write is a local change LAN sync has to send.
  if (auto sync = context.try_state<lan_sync::LanSyncState>(); sync && inputs.store)
    records::subscribe_record_changes(inputs.store, [weak = std::weak_ptr(sync)](const records::RecordChanges&) {
      if (auto held = weak.lock()) held->local_changes_pending.store(true);
    });
  manage_once(context, std::make_shared<lan_sync::automation::AutomationState>());
  manage_once(context, std::make_shared<ai_assistant::AiAssistantRuntimeState>());
  manage_once(context, std::make_shared<lan_sync::DropFileState>());
  manage_once(context, std::make_shared<lan_sync::DiscoveryState>());
  manage_once(context, std::make_shared<scroll_capture::ScrollCaptureManager>());
  manage_once(context, std::make_shared<screenshot_recording::RecordingHudState>());
  manage_once(context, std::make_shared<screenshot_recording::HudWindowSlot>());
  manage_once(context, std::make_shared<shortcuts::ShortcutRegistry>());
  manage_once(context, std::make_shared<capture::ScreenshotClipboardIntent>());
  manage_once(context, std::make_shared<capture::ScreenshotCancelGen>());
  manage_once(context, std::make_shared<capture::ScreenClipTool>());
  manage_once(context, std::make_shared<capture::ScreenshotPlatformState>());
  manage_once(context, std::make_shared<print_screen::WindowsPrintScreenHotkey>());
  return start_hidden;
}

}  // namespace tessmark::startup

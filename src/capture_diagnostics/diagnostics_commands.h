// The diagnostics commands and the start-up wiring of both journals. Each *_run
// function is a command's work, callable without the command road (tests).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "capture_diagnostics/diagnostics_error.h"
#include "capture_diagnostics/diagnostics_settings.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::capture_diagnostics {

class AppDiagnostics;

using DiagResult = std::expected<Json, DiagnosticsCommandError>;

// Start-up: creates and manages CaptureDiagnostics and AppDiagnostics from the
// diagnostics settings (defaults when `settings` is null), starts both writers.
// The capture journal goes to <data dir>/logs. Failing settings commands are
// reported to the application journal when a settings state is managed.
// `app` is the application error journal the run sequence already started;
// without one it is started here.
void manage_diagnostics(app::AppContext& context, std::shared_ptr<DiagnosticsSettingsStore> settings = nullptr,
                        std::shared_ptr<AppDiagnostics> app = nullptr);
Result<void> register_diagnostics_commands(commands::Dispatcher& dispatcher);

// Start-up: the application error journal from the switches, its writer started
// in `directory` (none when empty), and stored in the process-wide slot.
std::shared_ptr<AppDiagnostics> start_app_diagnostics(const DiagnosticsSettings& values, const std::string& directory);
// <local application data ($XDG_DATA_HOME, default ~/.local/share)>/<identifier>/logs;
// empty when no home folder is known.
std::string app_journal_directory(std::string_view identifier = "com.pix-hub.desktop");
// Shutdown: both writers drain what is queued (at most 2 seconds each).
void shutdown_diagnostics(app::AppContext& context);

DiagResult capture_overview_run(app::AppContext& context);
DiagResult capture_sessions_list_run(app::AppContext& context, const Json& request_object);
DiagResult capture_timeline_run(app::AppContext& context, const Json& request_object);
DiagResult export_capture_diagnostics_run(app::AppContext& context, const Json& request_object);
DiagResult clear_capture_diagnostics_run(app::AppContext& context);
DiagResult open_capture_diagnostics_folder_run(app::AppContext& context);
Json capture_diagnostics_status(app::AppContext& context);

// The front end's text exports (json, txt, md) to an absolute path.
std::expected<void, std::string> write_file_run(const std::string& path, const std::string& contents);

}  // namespace tessmark::capture_diagnostics

// The diagnostics commands and the start-up wiring of both journals. Each *_run
// function is a command's work, callable without the command road (tests).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/diagnostics_error.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::capture_diagnostics {

using DiagResult = std::expected<Json, DiagnosticsCommandError>;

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

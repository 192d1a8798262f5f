// The command the main window's screenshot flow sends before a capture: ending an older
// capture's clipboard wait and noting it in the capture journal.
#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/commands.h"
#include "frozen_capture/frozen_capture.h"
#include "screen_capture/screen_capture.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::frozen_capture {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;

namespace {

// Replies with null whether or not a cancel generation is registered; the difference shows only in
// the logged event's outcome.
CommandResult cancel_screenshot_wait(Invocation& inv) {
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  app::AppContext& app = inv.app();
  // May be null: the generation is still raised then, and only the logging is skipped.
  auto diagnostics = app.try_state<capture_diagnostics::CaptureDiagnostics>();
  capture_diagnostics::CaptureLogEvent event;
  event.capture_id = capture_diagnostics::capture_diagnostics_session_for(diagnostics.get(), capture_id);
  event.stage = capture_diagnostics::capture_stage_parse("cancel_requested");
  if (auto generation = app.try_state<screen_capture::ScreenshotCancelGen>()) {
    event.outcome = capture_diagnostics::capture_outcome_parse("success");
    // fetch_add returns the value before the addition, so one is added again to log the new
    // number: from 4 the counter goes to 5, and the event carries 5.
    event.session_generation = generation->generation->fetch_add(1) + 1;
  } else {
    event.outcome = capture_diagnostics::capture_outcome_parse("error");
    event.error_kind = capture_diagnostics::capture_error_kind_parse("unknown");
  }
  if (diagnostics) capture_diagnostics::record_capture_event(*diagnostics, std::move(event));
  return Json(nullptr);
}

}  // namespace

Result<void> register_capture_window_commands(commands::Dispatcher& d) {
  // A further command needs just another name and body pair in this list.
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"cancel_screenshot_wait", cancel_screenshot_wait}}) {
    // The first failure ends the loop and is returned; names registered before it are not taken
    // back here.
    if (auto r = commands::register_command(d, name, body); !r) return r;
  }
  return {};
}

}  // namespace tessmark::frozen_capture

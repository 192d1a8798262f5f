/*
 * Turns the stage, outcome and error names of a registration step into one capture-log event and
 * hands it to the capture diagnostics for recording.
 */
#include "shortcuts/journal.h"

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"

namespace tessmark::shortcuts {

void journal_registration(app::AppContext& app, std::string_view stage, std::string_view outcome,
                          std::optional<std::string_view> error_kind, std::optional<bool> screenshot_shortcut_enabled) {
  capture_diagnostics::CaptureLogEvent event;
  event.stage = capture_diagnostics::capture_stage_parse(stage);
  event.outcome = capture_diagnostics::capture_outcome_parse(outcome);
  // Without an error kind the field keeps its default, so an absent error is not parsed as a name.
  if (error_kind) event.error_kind = capture_diagnostics::capture_error_kind_parse(*error_kind);
  event.screenshot_shortcut_enabled = screenshot_shortcut_enabled;
  capture_diagnostics::record_capture_event(app, std::move(event));
}

}  // namespace tessmark::shortcuts

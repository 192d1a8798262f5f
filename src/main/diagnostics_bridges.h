// Adapters through which the OCR service and the panic hook reach the
// diagnostics journals: capture-session leases and the application error journal.
#pragma once
#include "app/app_context.h"
#include "startup/startup.h"

namespace tessmark::main {

// Fills the OCR service's hooks from the managed capture diagnostics; run after both are managed.
void connect_ocr_diagnostics(app::AppContext& context);
// The history record commands and image saves report to the error and capture journals.
void connect_history_diagnostics(app::AppContext& context);
// Lets the record pages and the content browser journal their failed reads.
void connect_record_read_diagnostics(app::AppContext& context);

// A renderer that registers ends the frozen capture another renderer still presents.
void connect_frozen_capture_renderers(app::AppContext& context);

// Records each panic's site in the application error journal in force.
startup::PanicRecorder journal_panic_recorder();

}  // namespace tessmark::main

// Adapters through which subsystems that keep a few settings keys reach the settings model.
#pragma once
#include <memory>

#include "capture_diagnostics/diagnostics_settings.h"

namespace tessmark::main {

// The diagnostics switches and retention, read from and saved to settings.json.
std::shared_ptr<capture_diagnostics::DiagnosticsSettingsStore> settings_backed_diagnostics_store();

}  // namespace tessmark::main

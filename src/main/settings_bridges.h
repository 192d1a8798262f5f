// Adapters through which one subsystem reaches another that it must not include:
// settings keys kept by diagnostics, and the record store's files for the OCR service.
#pragma once
#include <memory>

#include "capture_diagnostics/capture_diagnostics.h"
#include "settings/settings.h"

namespace tessmark::main {

// The diagnostics switches and retention, read from and saved to settings.json.
std::shared_ptr<capture_diagnostics::DiagnosticsSettingsStore> settings_backed_diagnostics_store(
    std::shared_ptr<settings::SettingsState> settings);

}  // namespace tessmark::main

namespace tessmark::app {
class AppContext;
}

namespace tessmark::main {

// Lets the OCR service read an image by its asset-file key through the record store's
// verified resolution (a changed, replaced or linked file is never served).
void manage_asset_file_resolver(app::AppContext& context);

}  // namespace tessmark::main

namespace tessmark::main {

// The frozen capture's manager over the X11 screen, its options from the settings
// at start-up and again after every save.
void manage_frozen_capture(app::AppContext& context);

// Fills the settings commands' failure report: one event in the application error
// journal per failing load or save.
void connect_settings_hooks(app::AppContext& context);

}  // namespace tessmark::main

namespace tessmark::main {

// The global shortcuts over the X11 hotkeys, their actions reaching the frozen
// capture's screenshot press and main window (and the start-up flags).
void manage_shortcut_actions(app::AppContext& context);

}  // namespace tessmark::main

namespace tessmark::main {

// Clipboard collection's start and stop in the lifecycle, the tray's toggle, and its
// switches applied after every settings save.
void manage_clipboard_collection(app::AppContext& context);

}  // namespace tessmark::main

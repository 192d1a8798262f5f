// Adapters through which one subsystem reaches another that it must not include:
// settings keys kept by diagnostics, and the record store's files for the OCR service.
#pragma once
#include <memory>

#include "capture_diagnostics/capture_diagnostics.h"
#include "settings/settings_store.h"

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
// Page images the PDF workspace drew reach recognition as pixels, not decoded again.
void manage_drawn_page_pixels_hook(app::AppContext& context);

}  // namespace tessmark::main

namespace tessmark::main {

// The global shortcuts over the X11 hotkeys, their actions reaching the frozen
// capture's screenshot press and main window (and the start-up flags).
void manage_shortcut_actions(app::AppContext& context);

}  // namespace tessmark::main

namespace tessmark::main {

// Clipboard collection's own wiring, its start and stop in the lifecycle and the tray's toggle.
void manage_clipboard_collection(app::AppContext& context);

}  // namespace tessmark::main

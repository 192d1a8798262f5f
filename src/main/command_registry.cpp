// The one place where subsystems hand their managed state and command wrappers
// to the application. Keep one line per subsystem.
#include <cstdio>
#include <cstdlib>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_collection.h"
#include "frozen_capture/frozen_capture.h"
#include "main/application.h"
#include "main/diagnostics_bridges.h"
#include "main/settings_bridges.h"
#include "model_services/model_services.h"
#include "ocr_images/ocr_images.h"
#include "ocr_service/ocr_service.h"
#include "image_thumbnail/image_thumbnail.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "storage_commands/storage_commands.h"
#include "history_commands/history_commands.h"
#include "paste_snippets/paste_snippets.h"
#include "pinned_record_page/pinned_record_page.h"
#include "content_browser/content_browser.h"
#include "pins/pins.h"
#include "history_export/history_export.h"
#include "record_groups/record_groups.h"
#include "record_tags/record_tags.h"
#include "screenshot_recording/screenshot_recording.h"
#include "source_app_commands/source_app_commands.h"
#include "archive_retention/archive_retention.h"
#include "content_archive/content_archive.h"
#include "onboarding/onboarding.h"
#include "app_update/app_update.h"

namespace tessmark::main {

namespace {
// A wrapper that cannot be registered is a build mistake (name not in the table, or twice).
void must(const Result<void>& result) {
  if (!result) {
    std::fprintf(stderr, "command registration failed: %s\n", result.error().detail.c_str());
    std::abort();
  }
}
}  // namespace

void manage_states(Application& application) {
  capture_diagnostics::manage_diagnostics(
      *application.context, settings_backed_diagnostics_store(application.context->try_state<settings::SettingsState>()),
      application.diagnostics);
  ocr_service::manage_ocr_service(*application.context);
  model_services::manage_model_services(*application.context);
  manage_asset_file_resolver(*application.context);
  image_thumbnail::manage_thumbnails(*application.context);
  connect_ocr_diagnostics(*application.context);
  manage_frozen_capture(*application.context);
  ocr_images::manage_ocr_images(*application.context);
  history_commands::manage_history_commands(*application.context);
  paste_snippets::manage_paste_snippets(*application.context);
  connect_history_diagnostics(*application.context);
  connect_settings_hooks(*application.context);
  manage_shortcut_actions(*application.context);
  pinned_record_page::manage_record_pages(*application.context);
  connect_record_read_diagnostics(*application.context);
  manage_clipboard_collection(*application.context);
}

void register_commands(Application& application) {
  must(startup::register_startup_commands(application.dispatcher));
  must(startup::register_lifecycle_commands(application.dispatcher));
  must(settings::register_settings_commands(application.dispatcher, *application.context));
  must(capture_diagnostics::register_diagnostics_commands(application.dispatcher));
  must(ocr_service::register_ocr_service_commands(application.dispatcher));
  must(model_services::register_model_service_commands(application.dispatcher));
  must(storage_commands::register_storage_commands(application.dispatcher));
  must(image_thumbnail::register_thumbnail_commands(application.dispatcher));
  must(frozen_capture::register_frozen_capture_commands(application.dispatcher));
  must(frozen_capture::register_capture_window_commands(application.dispatcher));
  must(ocr_images::register_ocr_image_commands(application.dispatcher));
  must(history_commands::register_history_commands(application.dispatcher));
  must(paste_snippets::register_paste_snippet_commands(application.dispatcher));
  must(shortcuts::register_shortcut_commands(application.dispatcher));
  must(pinned_record_page::register_record_page_commands(application.dispatcher));
  must(content_browser::register_content_browser_commands(application.dispatcher));
  must(pins::register_pin_commands(application.dispatcher));
  must(record_tags::register_record_tag_commands(application.dispatcher));
  must(record_groups::register_record_group_commands(application.dispatcher));
  must(history_export::register_history_export_commands(application.dispatcher));
  must(source_app_commands::register_source_app_commands(application.dispatcher));
  must(screenshot_recording::register_screenshot_recording_commands(application.dispatcher));
  must(archive_retention::register_archive_retention_commands(application.dispatcher));
  must(content_archive::register_content_archive_commands(application.dispatcher));
  must(clipboard_collection::register_clipboard_collection_commands(application.dispatcher));
  must(onboarding::register_onboarding_commands(application.dispatcher));
  must(app_update::register_update_commands(application.dispatcher));
}

}  // namespace tessmark::main

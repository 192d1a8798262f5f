// The one place where subsystems hand their managed state and command wrappers
// to the application, one line per subsystem. The order of manage_states is the
// start-up order: a subsystem may read the states of those above it. The harness
// and the application both start through here.
#include <cstdio>
#include <cstdlib>

#include "ai_assistant/ai_assistant.h"
#include "ai_history/ai_history.h"
#include "app/app_context.h"
#include "app_update/app_update.h"
#include "archive_retention/archive_retention.h"
#include "automation/automation.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_collection.h"
#include "commands/commands.h"
#include "content_archive/content_archive.h"
#include "content_browser/content_browser.h"
#include "frozen_capture/frozen_capture.h"
#include "history_commands/history_commands.h"
#include "history_export/history_export.h"
#include "image_thumbnail/image_thumbnail.h"
#include "lan_sync/discovery/discovery.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/commands/sync_commands.h"
#include "platform/clipboard.h"
#include "main/application.h"
#include "main/assistant_tools_bridge.h"
#include "main/diagnostics_bridges.h"
#include "main/settings_bridges.h"
#include "markdown_mirror/markdown_mirror.h"
#include "model_services/model_services.h"
#include "morvanta_guard/morvanta_guard.h"
#include "ocr_images/ocr_images.h"
#include "ocr_service/ocr_service.h"
#include "onboarding/onboarding.h"
#include "paste_snippets/paste_snippets.h"
#include "pdf_projects/pdf_projects.h"
#include "pinned_record_page/pinned_record_page.h"
#include "pins/pins.h"
#include "privacy_management/privacy_management.h"
#include "privacy_model/privacy_model.h"
#include "privacy_model_assets/privacy_model_assets.h"
#include "privacy_model_cleanup/privacy_model_cleanup.h"
#include "record_groups/record_groups.h"
#include "record_tags/record_tags.h"
#include "records/records.h"
#include "screen_capture/screen_capture.h"
#include "screenshot_recording/screenshot_recording.h"
#include "scroll_capture/scroll_capture.h"
#include "settings/privacy_rules.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "source_app_commands/source_app_commands.h"
#include "source_apps/source_apps.h"
#include "startup/startup.h"
#include "storage/storage.h"
#include "storage_cleanup/storage_cleanup.h"
#include "storage_commands/storage_commands.h"
#include "support/result.h"

namespace tessmark::main {

namespace {
// A wrapper that cannot be registered is a build mistake (name not in the table, or twice).
void must(const Result<void>& result) {
  // Registration runs on each start, so a wrong command table ends the process at once, with the
  // reason on standard error, instead of leaving a command that fails later when it is called.
  if (!result) {
    std::fprintf(stderr, "command registration failed: %s\n", result.error().detail.c_str());
    std::abort();
  }
}

// Every committed record write is a local change LAN sync has to send.
void connect_lan_pending_changes(app::AppContext& context) {
  // Needs both the store and the sync state to be managed already. If either is missing, nothing
  // is subscribed and no error is raised.
  auto store = context.try_state<storage::StorageState>();
  auto sync = context.try_state<lan_sync::LanSyncState>();
  if (!store || !sync) return;
  // The subscription holds the sync state weakly, so it does not prolong that state's life; a
  // record write that comes after the state is gone is simply ignored.
  records::subscribe_record_changes(store, [weak = std::weak_ptr(sync)](const records::RecordChanges&) {
    // Writes that sync itself applies came from the group and would otherwise be marked as local
    // changes to send. The test is per thread, so it depends on this callback running on the
    // thread that made the write.
    if (lan_sync::lan_sync_applying_on_this_thread()) return;
    // A flag, not a counter: ten writes before it is next read leave the same single true.
    if (auto held = weak.lock()) held->local_changes_pending.store(true);
  });
}
// Discovery comes up with the start-up task and stops before the services it uses.
void connect_lan_discovery(app::AppContext& context) {
  auto hooks = context.try_state<startup::LifecycleHooks>();
  if (!hooks) return;
  // stop_application swaps the stop list out under this same mutex, so the hooks are filled in
  // while holding it.
  std::lock_guard lock(hooks->mutex);
  // Only stored here; nothing is started until the hook is called.
  hooks->start_lan_discovery = [&context] { lan_sync::lan_discovery_application_start(context); };
  // A quit then says that the group's other devices lose their host.
  hooks->lan_hosting_for_others = [&context] {
    // Looked up when the question is asked, so the answer reflects the session at that moment and
    // not the one at start-up.
    auto sync = context.try_state<lan_sync::LanSyncState>();
    if (!sync) return false;
    const lan_sync::LanSyncStatus status = lan_sync::lan_sync_status_locked_copy(*sync);
    if (status.state != "hosting") return false;
    // Looks for a peer other than this device. Hosting with peers A and B where A is local gives
    // true, with A alone false. While the local id is unknown, any listed peer counts as another
    // device.
    for (const auto& peer : status.peers)
      if (!status.local_peer_id || peer.id != *status.local_peer_id) return true;
    return false;
  };
  // Stop hooks run in the order they were added. manage_states adds this one before the sync
  // session's, so discovery has been told to stop by the time the session is shut down.
  hooks->stop_services.emplace_back("LAN discovery",
                                    [&context] { lan_sync::lan_discovery_application_shutdown(context); });
  // Discovery is told the new directory whenever the context reports a data directory change, so
  // it does not stay tied to the one it started with.
  context.add_data_dir_listener(
      [&context](const std::string& dir) { lan_sync::lan_discovery_data_dir_moved(context, dir); });
}

// Received live text and paths go onto the clipboard through the program's own write, so
// that clipboard collection never takes them back as a new item.
void connect_lan_received_clipboard(app::AppContext& context) {
  auto sync = context.try_state<lan_sync::LanSyncState>();
  auto settings_state = context.try_state<settings::SettingsState>();
  if (!sync || !settings_state) return;
  // The callback is a member of the shared sync state, so it is set under that state's mutex.
  std::lock_guard lock(sync->mutex);
  sync->write_clipboard_text = [&context](const std::string& text) -> std::expected<void, std::string> {
    // The write can fail in two ways: with an error, or by succeeding as a call but answering
    // false. Both become an error here, so the receiver sees success only when the text really
    // reached the clipboard.
    auto written = storage_commands::write_clipboard_text_now(context, text);
    if (!written) return std::unexpected(written.error());
    if (!*written) return std::unexpected(std::string("clipboard not written"));
    return {};
  };
}
}  // namespace

// Privacy management reaches the model through these two hooks only.
static void plug_privacy_model(app::AppContext& context) {
  // Builds the three callbacks by which privacy management uses the model, then ties the worker's
  // life to the settings and to shutdown. The callbacks capture nothing, so they do not depend on
  // the context; the settings and shutdown parts are left out when their state is missing.
  privacy_management::PrivacyModel model;
  // The status is computed on each question and not remembered, so a model that becomes ready or
  // is removed later is noticed.
  model.ready = [] { return privacy_model_assets::privacy_model_status_compute().phase == "ready"; };
  model.classify = [](const settings::PrivacyManagementSettings& s, std::string_view text)
      -> std::expected<privacy_management::PrivacyModelAnswer, privacy_management::PrivacyModelFailure> {
    using Kind = morvanta_guard::ClassifyFailure::Kind;
    // Provider and switch come from the settings passed with the call, so a classification follows
    // the caller's settings even if others have been saved since.
    auto result = morvanta_guard::privacy_model_classify_text({s.model_provider, s.model_enabled, text, nullptr, {}});
    // Cancellation is passed on as its own flag, so that the caller can tell a stopped
    // classification from a failed one.
    if (!result) return std::unexpected(privacy_management::PrivacyModelFailure{
                     std::move(result.error().code), result.error().kind == Kind::kCancelled});
    privacy_management::PrivacyModelAnswer answer;
    answer.categories = std::move(result->categories);
    // Start and end are handed over unchanged, in whatever unit the classifier counts them; only
    // the category text is moved.
    for (auto& span : result->spans) answer.spans.push_back({std::move(span.category), span.start, span.end});
    return answer;
  };
  // A worker unused for two minutes once nothing waits for the model is stopped.
  model.release_idle = [] { morvanta_guard::worker_stop_if_idle(std::chrono::seconds(120)); };
  privacy_management::set_privacy_model(std::move(model));
  // A model switched off or another provider chosen: no worker keeps running for it.
  if (auto settings_state = context.try_state<settings::SettingsState>()) {
    // Shared, so that copies of the handler see the same last value. It is empty until the first
    // event, which tells "nothing seen yet" apart from a real pair.
    auto last = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    settings_state->subscribe({{settings::SettingsEvent::kSaved, settings::SettingsEvent::kReloaded},
                               "privacy model worker",
                               [last](const settings::AppSettings& s) -> std::optional<std::string> {
                                 const auto& pm = s.privacy_management;
                                 std::pair<bool, std::string> now{pm.model_enabled, pm.model_provider};
                                 // With the model on, the first event only records the pair. Going
                                 // from (on, "a") to (on, "b") stops the worker, and saving (on,
                                 // "b") again leaves it running. With the model off, each event
                                 // stops it, whether or not anything changed.
                                 if (!now.first || (*last && **last != now)) morvanta_guard::worker_stop_global();
                                 *last = std::move(now);
                                 return std::nullopt;
                               }});
  }
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    // Preparation is cancelled before the worker is stopped. Both calls are process-wide and need
    // no context, so the hook captures nothing.
    hooks->stop_services.emplace_back("privacy model preparation and worker", [] {
      privacy_model_assets::privacy_model_cancel();
      morvanta_guard::worker_stop_global();
    });
  }
}

// Order matters more than it shows: the connecting helpers look states up and return quietly when
// one is missing. Moving such a call above the line that manages its state still compiles and
// starts, but the wiring is silently lost.
void manage_states(Application& application, const startup::StartupInputs& inputs) {
  app::AppContext& context = *application.context;
  // Start-up's states and the two it was handed first: every later one may read them.
  application.start_hidden = startup::manage_startup_states(context, inputs);
  settings::manage_settings(context, inputs.settings_state);
  privacy_management::manage_privacy_management(context);
  // Placed after start-up and settings because it subscribes to the settings state and adds to the
  // lifecycle hooks.
  plug_privacy_model(context);
  // A start without a store skips this. connect_lan_pending_changes below then finds none and
  // leaves record writes unsubscribed, unless a store was managed elsewhere.
  if (inputs.store) app::manage_once(context, inputs.store);
  markdown_mirror::manage_markdown_mirror(context);
  source_apps::manage_source_apps(context);
  lan_sync::manage_lan_sync(context);
  // These three connections need the sync state from the line above; the first also needs the
  // store, the second the lifecycle hooks and the third the settings.
  connect_lan_pending_changes(context);
  connect_lan_discovery(context);
  connect_lan_received_clipboard(context);
  // A running sync session's threads emit events: they end before the event sinks go.
  if (auto hooks = context.try_state<startup::LifecycleHooks>(); hooks)
    if (auto sync = context.try_state<lan_sync::LanSyncState>()) {
      std::lock_guard lock(hooks->mutex);
      // Holds the sync state strongly, unlike the record subscription, so the state is still there
      // when the shutdown hook runs.
      hooks->stop_services.emplace_back("LAN sync session", [sync] { lan_sync::lan_sync_shutdown(*sync); });
    }
  automation::manage_automation(context);
  automation::workspace::register_workspace_tools(context);
  ai_assistant::manage_ai_assistant(context);
  scroll_capture::manage_scroll_capture(context);
  screenshot_recording::manage_screenshot_recording(context);
  screen_capture::manage_screen_capture(context);
  // Takes the journal from the application, so start_application has to set that field before it
  // calls manage_states. The settings state looked up here was managed near the top.
  capture_diagnostics::manage_diagnostics(
      context, settings_backed_diagnostics_store(context.try_state<settings::SettingsState>()), application.diagnostics);
  ocr_service::manage_ocr_service(context);
  model_services::manage_model_services(context);
  manage_asset_file_resolver(context);
  image_thumbnail::manage_thumbnails(context);
  connect_ocr_diagnostics(context);
  ocr_images::manage_ocr_images(context);
  history_commands::manage_history_commands(context);
  paste_snippets::manage_paste_snippets(context);
  pdf_projects::manage_pdf_projects(context);
  manage_drawn_page_pixels_hook(context);
  connect_history_diagnostics(context);
  manage_shortcut_actions(context);
  pinned_record_page::manage_record_pages(context);
  connect_record_read_diagnostics(context);
  manage_clipboard_collection(context);
  ai_history::manage_ai_history(context);
  automation::server::manage_automation_server(context);
  // Comes after both the automation and the assistant states, because it gives the one a bridge to
  // the other and registers two tool bodies.
  connect_assistant_tools(context);
  // Last of the settings subscribers, so a save applies the services in the order
  // PrintScreen, clipboard collection, frozen capture.
  frozen_capture::manage_frozen_capture(context);
  connect_frozen_capture_renderers(context);
}

// Fills the dispatcher subsystem by subsystem. A command name claimed by two subsystems aborts the
// start at the second claim when its registration goes through must, so the order of these lines
// does not decide which one wins.
void register_commands(Application& application) {
  commands::Dispatcher& dispatcher = application.dispatcher;
  must(startup::register_startup_commands(dispatcher));
  // The only registration here that also takes the context, so the application must already own
  // one.
  must(settings::register_settings_commands(dispatcher, *application.context));
  must(capture_diagnostics::register_diagnostics_commands(dispatcher));
  must(ocr_service::register_ocr_service_commands(dispatcher));
  must(model_services::register_model_service_commands(dispatcher));
  must(storage_commands::register_storage_commands(dispatcher));
  must(image_thumbnail::register_thumbnail_commands(dispatcher));
  must(frozen_capture::register_frozen_capture_commands(dispatcher));
  must(scroll_capture::register_scroll_capture_commands(dispatcher));
  must(ocr_images::register_ocr_image_commands(dispatcher));
  must(history_commands::register_history_commands(dispatcher));
  must(paste_snippets::register_paste_snippet_commands(dispatcher));
  must(shortcuts::register_shortcut_commands(dispatcher));
  must(pinned_record_page::register_record_page_commands(dispatcher));
  must(content_browser::register_content_browser_commands(dispatcher));
  must(pins::register_pin_commands(dispatcher));
  must(record_tags::register_record_tag_commands(dispatcher));
  must(record_groups::register_record_group_commands(dispatcher));
  must(history_export::register_history_export_commands(dispatcher));
  must(source_app_commands::register_source_app_commands(dispatcher));
  must(screenshot_recording::register_screenshot_recording_commands(dispatcher));
  must(archive_retention::register_archive_retention_commands(dispatcher));
  must(content_archive::register_content_archive_commands(dispatcher));
  must(clipboard_collection::register_clipboard_collection_commands(dispatcher));
  must(onboarding::register_onboarding_commands(dispatcher));
  must(lan_sync::register_lan_session_commands(dispatcher));
  must(app_update::register_update_commands(dispatcher));
  must(pdf_projects::register_pdf_project_commands(dispatcher));
  must(storage_cleanup::register_storage_cleanup_commands(dispatcher));
  must(ai_history::register_ai_history_commands(dispatcher));
  must(privacy_management::register_privacy_management_commands(dispatcher));
  privacy_model_assets::register_privacy_model_asset_commands(dispatcher);
  privacy_model::register_privacy_model_test_command(dispatcher);
  privacy_model_cleanup::register_retired_cache_commands(dispatcher);
  must(automation::server::register_automation_server_commands(dispatcher));
  must(lan_sync::register_lan_sync_commands(dispatcher));
  must(lan_sync::register_lan_drop_commands(dispatcher));
  must(lan_sync::register_lan_transfer_commands(dispatcher));
  must(ai_assistant::register_ai_assistant_commands(dispatcher));
  must(markdown_mirror::register_markdown_mirror_commands(dispatcher));
  must(lan_sync::register_lan_discovery_commands(dispatcher));
}

}  // namespace tessmark::main

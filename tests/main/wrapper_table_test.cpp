// The wrapper layer of the record, capture and file commands as the running application has it:
// every one of its names has the table's mode, each name the application serves reaches its own
// wrapper while near-miss names reach none, and a synchronous command has answered by the time
// its wrapper returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "screen_capture/screen_capture.h"
#include "main/application.h"
#include "testing/started_application.h"
#include "testing/test_app.h"
#include "testing/temp_dir.h"

namespace tessmark::main {
namespace {

using commands::Dispatcher;
using commands::Mode;

// The 171 commands that run as tasks and the 21 that run synchronously.
constexpr const char* kTaskCommands[] = {
    "list_tags", "get_tag_usage_summary", "get_available_filter_tags", "get_record_note", "save_record_note",
    "get_records_tag_ids", "privacy_management_record_states", "create_tag", "rename_tag", "delete_tag",
    "set_record_tags", "list_source_applications", "set_handy_collection_enabled", "preview_source_application",
    "set_source_applications_enabled", "set_source_app_auto_tag_enabled", "save_source_application_rule",
    "get_record_source_application", "set_source_application_excluded", "mutate_records_tags",
    "query_active_history", "query_history_display_indices", "preview_history_export",
    "get_history_export_availability", "get_markdown_mirror", "preview_markdown_mirror_cleanup",
    "purge_markdown_mirror_cleanup", "get_markdown_mirror_choices", "resolve_markdown_mirror_directory",
    "save_markdown_mirror", "sync_markdown_mirror", "preview_markdown_mirror_conflicts",
    "resolve_markdown_mirror_conflicts", "collect_history_export", "export_history_zip", "get_history_record",
    "query_image_groups", "get_content_preferences", "query_content_groups", "mutate_content_group",
    "query_content_records", "query_related_records", "get_content_record", "get_content_records",
    "get_content_group_records", "set_content_archive", "set_content_favorite", "undo_content_archive",
    "save_content_preferences", "mutate_image_group", "get_image_group_records", "query_record_groups",
    "mutate_record_group", "get_record_group_records", "query_favorite_history", "query_pinned_favorite_history",
    "set_history_favorite", "query_favorite_paste_snippets", "set_paste_favorite", "set_history_favorite_pin",
    "query_record_pins", "set_record_pin", "unpin_history_records", "undo_history_unpin", "set_record_group_pin",
    "set_record_selection_pins", "reorder_record_pins", "reorder_favorite_history_pins", "create_history_record",
    "update_history_record", "get_ocr_text_edit_snapshot", "save_ocr_text_revision", "delete_history_records",
    "delete_records_with_files", "get_clipboard_collection_cleanup_availability",
    "preview_clipboard_collection_cleanup", "execute_clipboard_collection_cleanup", "query_cleanup_files",
    "preview_cleanup_file", "delete_cleanup_files", "clear_missing_cleanup_entries", "undo_history_delete",
    "delete_history_version", "move_archived_history_to_active", "get_config_dir", "preview_config_dir",
    "set_config_dir", "open_folder", "await_frozen_capture_ready", "capture_frozen_screenshot",
    "confirm_frozen_capture", "wait_for_clipboard_change", "set_capture_diagnostics_enabled",
    "set_app_diagnostics_enabled", "get_app_diagnostics_events", "export_app_diagnostics", "clear_app_diagnostics",
    "set_capture_diagnostics_retention_days", "get_capture_diagnostics_overview", "list_capture_diagnostic_sessions",
    "get_capture_diagnostic_timeline", "clear_capture_diagnostics", "export_capture_diagnostics",
    "open_capture_diagnostics_folder", "write_file", "save_text_snippet", "handle_text_paste_shortcut",
    "query_active_paste_snippets", "read_text_snippet", "get_paste_text_snapshot", "mutate_paste_text",
    "delete_paste_snippet", "save_ocr_image", "save_ocr_image_binary", "save_imported_ocr_image_binary",
    "save_annotated_image_binary", "get_image_annotation_document", "upsert_image_annotation_document",
    "delete_image_annotation_document", "delete_image_file", "read_image_file", "read_image_file_binary",
    "read_image_thumbnail_binary", "read_image_asset_binary", "copy_image_to_clipboard", "write_clipboard_text",
    "handle_path_reference_shortcut", "set_image_dedup_preferences", "resolve_dropped_file_paths",
    "import_path_reference_files", "query_active_path_references", "query_favorite_path_references",
    "set_path_reference_favorite", "read_path_reference_preview", "prepare_path_reference_relocation",
    "relocate_path_reference", "check_path_reference_modified", "delete_path_reference", "check_path_exists",
    "update_path_ref_shortcut", "archive_old_history", "enforce_history_retention", "enforce_history_count_limit",
    "preview_history_retention", "get_history_scope_summary", "list_archive_months", "get_storage_stats",
    "query_ocr_archive", "query_path_ref_archive", "query_paste_archive", "mutate_history_archive",
    "mutate_path_ref_archive", "pdf_open", "pdf_get_bookmarks", "pdf_render_page", "pdf_thumbnail",
    "pdf_preprocess_page", "pdf_save_page_text", "pdf_load_page_text", "pdf_get_pages_state", "pdf_list_projects",
    "pdf_delete_project", "pdf_load_project", "pdf_set_page_text", "pdf_get_page_versions",
    "pdf_restore_page_version", "pdf_set_page_verified", "pdf_find_all", "pdf_find_with_context", "pdf_replace_all",
    "pdf_export"};
// Each of these has to be listed as Mode::kSync. A shared beginning says nothing about the mode:
// pdf_export runs as a task, pdf_export_cancel does not.
constexpr const char* kSyncCommands[] = {
    "get_onboarding", "save_onboarding", "note_onboarding_copy", "cancel_ocr", "finish_ocr_request",
    "cancel_screenshot_wait", "get_frozen_capture_context", "read_frozen_capture_preview",
    "frozen_capture_selector_ready", "cancel_frozen_capture", "log_capture_event", "complete_capture_session",
    "register_capture_diagnostics_renderer", "renew_capture_diagnostics_leases", "get_capture_log_path",
    "get_capture_diagnostics_status", "record_app_diagnostic", "get_app_diagnostics_status", "update_tray_language",
    "sync_tray_autostart", "pdf_export_cancel"};

// Calls go straight to the dispatcher, not through the harness loop, so a test sees whether a
// wrapper took the name and can look at the answer the moment invoke returns.
class WrapperTable : public test::StartedApplication {
 protected:
  // The call's recorder and whether a wrapper took it.
  std::pair<std::shared_ptr<testing::Recorder>, bool> call(const std::string& name, Json payload) {
    // The recorder is shared with the resolver, which moves into the dispatcher with the call. An
    // answer that comes after this function has returned still has a place to go.
    auto rec = std::make_shared<testing::Recorder>();
    commands::Call c;
    c.command = name;
    c.window = "main";
    c.payload = std::move(payload);
    c.resolver = std::make_shared<commands::Resolver>(rec);
    // A plain pointer: the fixture's application keeps the context and has to outlive the call.
    c.app = application->context.get();
    // False means that no wrapper has this name. A wrapper that refuses its arguments still counts
    // as having taken the call; its error goes to the recorder.
    const bool taken = application->dispatcher.invoke(std::move(c));
    return {rec, taken};
  }
};

// Names one edit away: letter case, one character more or fewer at the end, one byte changed.
std::vector<std::string> near_misses(const std::string& name) {
  std::string upper = name;
  // Works for names that begin with a lower-case letter, as those in both lists do: list_tags
  // becomes List_tags.
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  std::string changed = name;
  // The middle byte becomes x, or y where it already is x, so the result always differs from the
  // name. For list_tags, 9 bytes long, byte 4 is the underscore, which gives listxtags.
  changed[name.size() / 2] = changed[name.size() / 2] == 'x' ? 'y' : 'x';
  // A leading space is tried as well, so a lookup that trims its input would be caught.
  return {upper, name + "s", name.substr(0, name.size() - 1), changed, " " + name};
}

// Two questions are kept apart: each listed name must have its mode in the table, while only names
// the running application has registered are probed with near misses.
TEST_F(WrapperTable, NamesReachTheirOwnWrappersAndNearMissesNone) {
  // The counts are fixed so that a name dropped from a list by accident fails here instead of
  // going unchecked.
  EXPECT_EQ(std::size(kTaskCommands), 171u);
  EXPECT_EQ(std::size(kSyncCommands), 21u);
  std::vector<std::string> served;
  // Spans give the two arrays, which differ in length, one type, so that one loop can go over both
  // with the mode each requires.
  for (const auto& [list, mode] : {std::pair{std::span<const char* const>(kTaskCommands), Mode::kAsync},
                                    std::pair{std::span<const char* const>(kSyncCommands), Mode::kSync}}) {
    for (const char* name : list) {
      SCOPED_TRACE(name);
      // Checked before the registration test, so it also holds for names the application does not
      // serve.
      ASSERT_EQ(Dispatcher::mode_of(name), mode);
      if (!application->dispatcher.is_registered(name)) continue;
      served.push_back(name);
      for (const auto& miss : near_misses(name)) {
        SCOPED_TRACE(miss);
        // A near miss can be a real command: get_content_record with an s added is
        // get_content_records, and its wrapper may rightly take the call.
        if (Dispatcher::find(miss)) continue;  // another command of the table
        // Whether the call is taken is all that counts here, so an empty payload will do.
        auto [rec, taken] = call(miss, Json::object());
        EXPECT_FALSE(taken);
      }
    }
  }
  // The commands of the capture road are served.
  for (const char* name : {"cancel_ocr", "finish_ocr_request", "cancel_screenshot_wait", "log_capture_event",
                           "complete_capture_session", "register_capture_diagnostics_renderer",
                           "renew_capture_diagnostics_leases", "create_history_record", "update_history_record",
                           "save_ocr_image_binary", "copy_image_to_clipboard", "write_clipboard_text"}) {
    // Guards the loop above, which would pass without probing anything if no command were
    // registered.
    EXPECT_NE(std::find(served.begin(), served.end(), name), served.end()) << name;
  }
  // A name that begins a longer one is a command of its own.
  EXPECT_NE(Dispatcher::find("read_image_file"), Dispatcher::find("read_image_file_binary"));
  // Two lookups that both found nothing would be equal, so this also fails if neither name is
  // known.
  EXPECT_NE(Dispatcher::find("pdf_export"), Dispatcher::find("pdf_export_cancel"));
}

// cancel_screenshot_wait is used because it leaves a trace besides its answer: the generation
// counter shows whether the command's work was done too.
TEST_F(WrapperTable, SynchronousCommandsHaveAnsweredWhenTheirWrapperReturns) {
  auto generation = application->context->try_state<screen_capture::ScreenshotCancelGen>();
  ASSERT_TRUE(generation);
  // Later checks count from this value, so they do not depend on where the counter stands after
  // the start.
  const auto before = generation->generation->load();
  // The capture id may be absent, a string or null; all three forms must be accepted and each must
  // count as a cancel.
  for (const Json& args : {Json::object(), Json{{"captureId", "cap-1"}}, Json{{"captureId", nullptr}}}) {
    auto [rec, taken] = call("cancel_screenshot_wait", args);
    ASSERT_TRUE(taken);
    // A wait of zero gives a late answer no time to arrive, so the reply must already be in the
    // recorder. The whole reply is compared, not just the presence of "ok".
    EXPECT_EQ(rec->wait(std::chrono::milliseconds(0)), Json({{"ok", nullptr}})) << json_compact(args);
  }
  // Each cancel moves the wait generation on by one.
  EXPECT_EQ(generation->generation->load(), before + 3);
  // A number is neither a string nor null, so the arguments are refused. The wrapper has still
  // taken the call and has its error ready without any wait.
  auto [bad, taken] = call("cancel_screenshot_wait", Json{{"captureId", 7}});
  EXPECT_TRUE(bad->wait(std::chrono::milliseconds(0)).contains("err"));
  // Refused arguments must have no effect: if the counter began at 5, the three cancels took it to
  // 8 and it stays at 8.
  EXPECT_EQ(generation->generation->load(), before + 3);
  // The same zero wait for two commands that take a request id: both have to reply with a null
  // "ok" before their wrappers return.
  for (const char* name : {"cancel_ocr", "finish_ocr_request"}) {
    auto [rec, ok] = call(name, Json{{"requestId", ""}});
    EXPECT_EQ(rec->wait(std::chrono::milliseconds(0)), Json({{"ok", nullptr}})) << name;
  }
}

}  // namespace
}  // namespace tessmark::main

// The settings diagnosis: switch states and enumeration values of the settings, the LAN sync
// status, the AI-access view and the assistant's own configuration, with known conflicts.
// Every value is copied under its owner's lock, one source after the other.
#include "ai_assistant/assistant_internal.h"
#include "app/app_context.h"
#include "lan_sync/lan_sync.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

constexpr const char* kDiagnosisRefused =
    "AI permission denied for settings diagnosis. Enable 'Settings state diagnosis' in Tessmark > AI access.";

// Copies just the named keys, and only as booleans. From {"images": true, "ocr": "yes", "x": 1}
// with keys images and ocr it gives images true and ocr false; x is dropped. A missing key reads
// as false.
Json object_of(const Json& from, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = from.contains(k) && from[k].is_boolean() ? from[k].get<bool>() : false;
  return out;
}

// Lists every reported field by hand, so a new setting stays out of the diagnosis until it is
// added here.
Json sections(const settings::AppSettings& s, const lan_sync::LanSyncStatus& lan, const Json& access,
              const AiAssistantConfig& config) {
  const ProviderConfig provider = resolve_provider_config(config);
  // Reduces a text to whether it is filled in, so a selected OCR model is reported as a yes or no
  // and not by its name.
  const auto set = [](const std::string& text) { return !trim_unicode_white_space(text).empty(); };
  std::size_t peers = 0;
  // This device does not count as a peer: three entries including its own id give 2. While the
  // local id is unknown, every entry is counted.
  for (const lan_sync::LanPeer& p : lan.peers)
    if (!lan.local_peer_id || p.id != *lan.local_peer_id) ++peers;
  // A scope that is not an object is treated as empty, which makes each shared workspace read as
  // false. The reference keeps the resulting temporary alive until the function returns.
  const Json& scope = lan.scope.is_object() ? lan.scope : Json::object();
  const Json selection = scope.contains("selection") ? scope["selection"] : Json::object();
  // Without a filter, the privacy section below reports "exclude" for private records.
  const Json filter = access.value("recordFilter", Json::object());
  const auto& privacy = s.privacy_management;
  // The JSON library turns a braced list into an object only if each element is a pair starting
  // with a string; one malformed row would make its whole section an array. The two OCR name
  // tables are indexed by the enum's numeric value, so their order must follow the enum. Missing
  // AI access values fall back to disabled, not running and file access restricted.
  return Json{
      {"general",
       {{"language", s.language},
        {"theme", s.theme},
        {"startupPage", s.startup_page},
        {"launchAtStartup", s.launch_at_startup},
        {"hideToTrayOnStartup", s.hide_to_tray_on_startup},
        {"autoSwitchWorkspace", s.auto_switch_workspace},
        {"autoSwitchWorkspaceBackground", s.auto_switch_workspace_background},
        {"showTooltips", s.show_tooltips}}},
      {"screenshot",
       {{"screenshotShortcutEnabled", s.screenshot_shortcut_enabled},
        {"screenshotCaptureMode", s.screenshot_shortcut_capture_mode},
        {"screenshotCopyMode", s.screenshot_copy_mode},
        {"annotateShortcutEnabled", s.screenshot_annotate_shortcut_enabled},
        {"mergeShortcutEnabled", s.screenshot_merge_shortcut_enabled},
        {"scrollCaptureShortcutEnabled", s.scroll_capture_shortcut_enabled},
        {"scrollCaptureMode", s.scroll_capture_shortcut_mode},
        {"freezeOnScreenshot", s.freeze_on_screenshot},
        {"hideOnScreenshot", s.hide_on_screenshot},
        {"enableTallImageSegment", s.enable_segment},
        {"recordingSources",
         {{"screenshot", s.recording_sources.screenshot},
          {"paste", s.recording_sources.paste},
          {"pathReference", s.recording_sources.path_reference},
          {"clipboard", s.recording_sources.clipboard}}}}},
      {"ocr",
       {{"ocrEnabled", s.ocr_enabled},
        {"ocrEngine", s.ocr_engine},
        {"hasRemoteModelSelected", set(s.selected_model) || set(s.llama_cpp_model)},
        {"localReadingOrder", settings::kReadingOrderNames[static_cast<std::size_t>(s.local_ocr_reading_order)]},
        {"localTextFormat", settings::kTextFormatNames[static_cast<std::size_t>(s.local_ocr_text_format)]},
        {"autoOcrOnPaste", s.auto_ocr_on_paste},
        {"autoOcrOnReceive", s.auto_ocr_on_receive},
        {"promptPreset", s.ocr_prompt_preset}}},
      {"collection",
       {{"clipboardAutoCollectEnabled", s.clipboard_collection_enabled},
        {"clipboardCollectText", s.clipboard_collection_text},
        {"clipboardCollectImages", s.clipboard_collection_images},
        {"clipboardCollectFiles", s.clipboard_collection_files},
        {"clipboardToggleShortcutEnabled", s.clipboard_collection_shortcut_enabled},
        {"textPasteShortcutEnabled", s.text_paste_shortcut_enabled},
        {"textPasteCopySelection", s.text_paste_copy_selection},
        {"textPasteSaveVersions", s.text_paste_save_versions},
        {"textPasteImagesToOcr", s.text_paste_images_to_ocr},
        {"pathRefShortcutEnabled", s.path_ref_shortcut_enabled},
        {"pathRefAlsoBackup", s.path_ref_also_backup}}},
      {"lan_sync",
       {{"connectionState", lan.state},
        {"connectedPeerCount", peers},
        {"intervalSeconds", lan.interval_seconds},
        {"sharedWorkspaces", object_of(scope, {"images", "ocr", "paste", "pasteText", "pasteImages", "files"})},
        {"sendSelection",
         object_of(selection, {"markedOnly", "includeExisting", "favorites", "pins", "groups", "tagsEnabled", "notes"})},
        {"receivePreferences",
         {{"copyReceivedImagePaths", s.lan_sync_copy_received_image_paths},
          {"copyReceivedPastePaths", s.lan_sync_copy_received_paste_paths},
          {"copyReceivedFilePaths", s.lan_sync_copy_received_file_paths},
          {"receiveSoundEnabled", s.lan_sync_receive_sound_enabled},
          {"keepReceivedBadges", s.lan_sync_keep_received_badges}}}}},
      {"privacy",
       {{"screenshotPrivacyMode", privacy.screenshot_mode},
        {"clipboardPrivacyMode", privacy.clipboard_mode},
        {"displayMode", privacy.display_mode},
        {"localModelEnabled", privacy.model_enabled},
        {"combineRules", privacy.combine_rules},
        {"aiPrivateRecordAccess", filter.value("privateRecords", "exclude")}}},
      {"ai_access",
       {{"externalMcpEnabled", access.value("aiEnabled", false)},
        {"externalMcpRunning", access.value("running", false)},
        {"builtinProvider", config.active_provider},
        {"builtinHasApiKey", ai_assistant_settings_view(config).value("hasApiKey", false)},
        {"builtinModel", provider.model},
        {"builtinEnabled", config.enabled},
        {"builtinThinkingEnabled", provider.thinking_enabled},
        {"permissions", access.value("permissions", Json::object())},
        {"restrictFileAccess", access.value("restrictFileAccess", true)}}},
      {"notifications",
       {{"systemNotificationsEnabled", s.notification_system_enabled},
        {"soundEnabled", s.notification_sound_enabled},
        {"notifyScreenshot", s.notify_screenshot},
        {"notifyOcrDone", s.notify_ocr_done},
        {"notifyTextPaste", s.notify_text_paste},
        {"notifyPathRef", s.notify_path_ref}}},
      {"data",
       {{"historyRetentionMode", s.history_retention_mode},
        {"enableMaxOcrCount", s.enable_max_history_count},
        {"enableMaxPasteCount", s.enable_text_paste_history_limit},
        {"enableMaxPathRefCount", s.enable_path_ref_history_limit},
        {"enableMaxHistoryDays", s.enable_max_history_days}}},
      {"pdf", {{"defaultDpi", s.pdf_default_dpi}, {"exportFormat", s.pdf_export_preset.format}}}};
}

// Computed from all settings, whatever section was asked for.
Json potential_issues(const settings::AppSettings& s) {
  // Each issue is a fixed sentence containing no setting's content. The array stays empty when
  // nothing conflicts.
  Json issues = Json::array();
  // Needs both halves: "ocr_markdown" with OCR off is reported, while the same mode with OCR on,
  // or another copy mode with OCR off, is not.
  if (!s.ocr_enabled && (s.screenshot_copy_mode == "ocr_markdown" || s.screenshot_copy_mode == "ocr_plaintext"))
    issues.push_back("screenshot_copy_mode expects OCR text, but ocr_enabled is currently false.");
  // Depends on this one switch alone, so it appears whenever automatic collection is off, even if
  // that was intended.
  if (!s.clipboard_collection_enabled)
    issues.push_back(
        "clipboard_collection_enabled is false: regular system copies will not be auto-collected unless triggered via "
        "shortcut or manual paste.");
  // The path-reference notice has its own switch outside the master toggle.
  if (!s.notification_system_enabled && (s.notify_screenshot || s.notify_ocr_done || s.notify_text_paste))
    issues.push_back(
        "notification_system_enabled is false: individual event notification switches are muted by the master system "
        "notification toggle.");
  return issues;
}

}  // namespace

// Checks in order the arguments, the assistant's configuration and the permission, and collects
// the other sources only after all three. Callers get either the full result or one error, never a
// partial report.
std::expected<Json, DiagnosisError> settings_diagnosis_result(app::AppContext& app, const Json& arguments,
                                                          const AccessInfoSource& access_info) {
  auto args = read_guide_tool_arguments(arguments, {"category"});
  if (!args) return std::unexpected(args.error());
  std::optional<std::string> category;
  if (auto it = args->find("category"); it != args->end()) {
    // An unacceptable category returns here, before any settings are read. Without a category the
    // variable stays empty and all sections are returned.
    if (auto bad = guide_category_error(it->second)) return std::unexpected(*bad);
    category = it->second;
  }
  // Uses the strict loader, so diagnosing a damaged file reports the error and does not rename it
  // as the recovering loader would.
  auto config = load_ai_assistant_config(assistant_config_dir(app));
  if (!config) return std::unexpected(config.error());
  // The refused flag lets the caller tell a withheld permission from the plain failure codes
  // returned elsewhere in this function.
  if (!config->allow_settings_diagnosis) return std::unexpected(DiagnosisError(kDiagnosisRefused, /*refused=*/true));

  // Unreadable settings report the defaults, as the rest of the application then runs on them.
  settings::AppSettings current = settings::app_settings_default();
  // If the state is missing or its store fails to load, the defaults set above remain in place.
  if (auto state = app.try_state<settings::SettingsState>())
    if (auto loaded = state->store.load()) current = std::move(*loaded);
  // Unlike the settings, the access view has no fallback: an empty source or a failed call ends
  // the diagnosis with an error.
  auto access = access_info ? access_info() : std::unexpected(std::string("TRANSFER_STATE_UNAVAILABLE"));
  if (!access) return std::unexpected(access.error());
  // Without a LAN sync state this default status is reported. Otherwise a copy is taken under the
  // lock, so sections() works on values that no longer change.
  lan_sync::LanSyncStatus lan;
  if (auto state = app.try_state<lan_sync::LanSyncState>()) lan = lan_sync::lan_sync_status_locked_copy(*state);

  Json switches = sections(current, lan, *access, *config);
  if (category) {
    // Two categories share a section with another name: "shortcuts" returns "screenshot" and
    // "tags_and_rules" returns "collection". The others are used as they are, and the answer
    // carries the section's name, not the category asked for.
    const std::string section = *category == "shortcuts" ? "screenshot" : *category == "tags_and_rules" ? "collection" : *category;
    // Indexing with a name that sections() does not produce would add a null entry, so the
    // categories accepted above and the section names must be kept in step.
    switches = Json{{section, switches[section]}};
  }
  // The note is fixed text and is not derived from the switches, so a field added to sections()
  // has to fit its wording.
  return Json{{"status", "ok"},
              {"redacted", true},
              {"note",
               "Contains only non-sensitive boolean/enum switch states; paths, keys, tokens, hosts, and user content are "
               "excluded."},
              {"potentialIssues", potential_issues(current)},
              {"switches", std::move(switches)}};
}

}  // namespace tessmark::ai_assistant

// The front end's default settings object: the values used before the first load and for every
// key a loaded object lacks. It imports nothing, so the back end's test can read it as it stands
// and compare it with the back end's own table of defaults.
export type CopyMode = "none" | "image" | "image_path" | "ocr_markdown" | "ocr_plaintext";
export type OcrEngine = "local" | "ollama" | "llama_cpp";
export type OutputShortcuts = Record<CopyMode, string>;

// Alt+Super with the mode's letter: Ctrl+Alt+digit belongs to the programs the user works in,
// and the desktop keeps Super with a digit for itself.
const outputShortcuts = (letters: Partial<Record<CopyMode, string>>): OutputShortcuts => {
  const map = { none: "", image: "", image_path: "", ocr_markdown: "", ocr_plaintext: "" };
  for (const [mode, letter] of Object.entries(letters)) map[mode as CopyMode] = `Alt+Super+${letter}`;
  return map;
};
export const LOCAL_OUTPUT_SHORTCUTS = outputShortcuts({ none: "N", image: "I", image_path: "P", ocr_plaintext: "T" });
export const OLLAMA_OUTPUT_SHORTCUTS = outputShortcuts({ none: "N", image: "I", image_path: "P", ocr_markdown: "M", ocr_plaintext: "T" });

const PRIVACY_CATEGORIES = [
  "private_person",
  "private_phone",
  "private_email",
  "private_address",
  "private_date",
  "account",
  "payment_card",
  "ip_address",
  "url",
  "secret",
];

// The record toolbars' default layouts: every action in its place, some in the "more" menu.
export const RECORD_TOOLBAR_ACTIONS = ["pin", "tags", "note-view", "note-edit", "favorite", "copy-content", "copy-image", "copy-path", "reveal-file", "delete"] as const;
export const SELECTION_TOOLBAR_ACTIONS = [
  "copy-content",
  "copy-text",
  "copy-path",
  "group",
  "tags",
  "recognize",
  "delete",
  "favorite",
  "pin",
  "archive",
  "transfer",
  "continue-selection",
  "choose-group",
] as const;
export type ToolbarKind = "ocr" | "paste" | "path_ref" | "selection";
export interface ToolbarLayout {
  order: string[];
  hidden: string[];
}

export function defaultToolbarLayout(kind: ToolbarKind): ToolbarLayout {
  return kind === "selection"
    ? { order: [...SELECTION_TOOLBAR_ACTIONS], hidden: ["copy-content", "copy-text", "favorite", "pin", "archive", "transfer", "continue-selection", "choose-group"] }
    : { order: [...RECORD_TOOLBAR_ACTIONS], hidden: ["note-edit", "reveal-file", "delete"] };
}

const defaultToolbars = (): Record<ToolbarKind, ToolbarLayout> => ({
  ocr: defaultToolbarLayout("ocr"),
  paste: defaultToolbarLayout("paste"),
  path_ref: defaultToolbarLayout("path_ref"),
  selection: defaultToolbarLayout("selection"),
});

/** The values used before the first load and for every key a loaded object lacks. */
export const DEFAULT_SETTINGS = {
  privacy_management: normalizePrivacyManagement(undefined),
  privacy_recent_cleared_at: 0,
  privacy_model_china_mirror: false,
  privacy_model_proxy_enabled: false,
  privacy_model_proxy_url: "",
  screenshot_shortcut: "Alt+Super+C",
  print_screen_auto_recovery_enabled: false,
  screenshot_shortcut_capture_mode: "region",
  screenshot_annotate_shortcut_enabled: false,
  screenshot_annotate_shortcut: "Alt+Super+A",
  screenshot_merge_shortcut_enabled: false,
  screenshot_merge_shortcut: "Alt+Super+X",
  recording_sources: { screenshot: true, paste: false, path_reference: false, clipboard: false },
  recording_hud_enabled: true,
  recording_hud_hide_on_capture: false,
  scroll_capture_shortcut_enabled: false,
  scroll_capture_shortcut: "Alt+Super+S",
  scroll_capture_shortcut_mode: "manual",
  scroll_capture_auto_scroll_speed: "normal",
  clipboard_collection_shortcut_enabled: false,
  clipboard_collection_shortcut: "Ctrl+Alt+Shift+C",
  notify_clipboard_collection_toggle: true,
  launch_at_startup: false,
  launch_at_startup_as_administrator: false,
  check_updates_on_startup: true,
  hide_to_tray_on_startup: false,
  startup_page: "image",
  auto_switch_workspace: false,
  auto_switch_workspace_background: true,
  app_diagnostics_enabled: true,
  capture_diagnostics_enabled: false,
  capture_diagnostics_retention_days: 14,
  auto_send_clipboard_image: true,
  auto_ocr_on_paste: true,
  auto_ocr_on_receive: true,
  clipboard_collection_enabled: true,
  clipboard_collection_text: true,
  clipboard_collection_images: true,
  clipboard_collection_files: true,
  notification_system_enabled: false,
  notification_sound_enabled: true,
  notification_sound: "pluck",
  text_paste_shortcut: "Alt+Super+V",
  screenshot_shortcut_enabled: true,
  text_paste_shortcut_enabled: true,
  text_paste_copy_selection: true,
  notify_text_paste: true,
  notify_screenshot: true,
  notify_ocr_done: false,
  macos_hide_on_screenshot: false,
  freeze_on_screenshot: false,
  hide_on_screenshot: true,
  silent_screenshot: true,
  ocr_engine: "local" as OcrEngine,
  local_ocr_reading_order: "single_column",
  local_ocr_text_format: "lines",
  selected_model: "",
  custom_prompt: "请识别图片中的全部内容，并保持原有排版格式，使用 Markdown 输出。",
  ocr_prompt_preset: "auto",
  ocr_prompt_profile: "auto",
  ollama_host: "http://127.0.0.1:11434",
  ollama_num_ctx: 0,
  llama_cpp_host: "http://127.0.0.1:8080",
  llama_cpp_model: "",
  enable_max_history_count: true,
  max_history_count: 50,
  enable_max_history_days: false,
  theme: "system",
  accent_color: "emerald",
  surface_style: "glass",
  mac_style: false,
  ocr_toolbar_collapsed: null as boolean | null,
  language: "zh_CN",
  screenshot_copy_mode: "image_path" as CopyMode,
  screenshot_dedup_enabled: true,
  image_dedup_mode: "sha256",
  local_screenshot_output_shortcuts: LOCAL_OUTPUT_SHORTCUTS,
  ollama_screenshot_output_shortcuts: OLLAMA_OUTPUT_SHORTCUTS,
  text_paste_copy_mode: "path",
  text_paste_save_versions: false,
  text_paste_enable_text: true,
  text_paste_enable_image: true,
  text_paste_images_to_ocr: false,
  text_paste_detection_order: ["image", "text"],
  text_paste_image_size_limit_enabled: false,
  text_paste_max_image_mb: 10,
  lan_transfer_save_received_text: false,
  lan_transfer_sidebar_compact: false,
  lan_transfer_copy_received_text: false,
  lan_transfer_copy_received_files: false,
  lan_sync_copy_received_image_paths: false,
  lan_sync_copy_received_paste_paths: false,
  lan_sync_copy_received_file_paths: false,
  lan_sync_receive_sound_enabled: false,
  lan_sync_receive_sound: "soft",
  lan_sync_keep_received_badges: true,
  hidden_tag_ids: [] as string[],
  custom_prompt_templates: [] as Array<{ id: string; name: string; prompt: string }>,
  hidden_source_app_ids: [] as string[],
  tag_display_order: [] as string[],
  record_toolbar_preferences: defaultToolbars() as Record<string, unknown>,
  // Keys the back end's record holds that the table above leaves to it.
  ocr_enabled: true,
  auto_switch_to_result: true,
  show_tooltips: true,
  enable_segment: true,
  segment_height: 2000,
  history_retention_mode: "archive",
  history_archive_days: 30,
  text_paste_history_limit: 200,
  path_ref_history_limit: 200,
  delete_ocr_files_immediately: false,
  delete_paste_files_immediately: false,
  delete_path_files_immediately: false,
};

/** The privacy sub-record as the views keep it: every field within its rules. */
export function normalizePrivacyManagement(raw: unknown): Record<string, unknown> {
  const value = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const validProvider = value.model_provider === "morvanta_guard";
  const modelEnabled = validProvider && value.model_enabled === true;
  const stored = new Set<string>();
  const categories = (value.model_categories as Record<string, unknown> | undefined)?.morvanta_guard;
  if (Array.isArray(categories)) {
    for (const c of categories) {
      if (c === "account_number") stored.add("account").add("payment_card");
      else if (c === "private_url") stored.add("ip_address").add("url");
      else if (typeof c === "string") stored.add(c);
    }
  }
  const kept = PRIVACY_CATEGORIES.filter((c) => stored.has(c));
  const rules = (list: unknown) =>
    Array.isArray(list)
      ? list
          .filter((e) => e && typeof e === "object" && !Array.isArray(e))
          .map((e: Record<string, unknown>) => ({
            id: typeof e.id === "string" ? e.id : "",
            name: typeof e.name === "string" ? e.name : "",
            pattern: typeof e.pattern === "string" ? e.pattern : "",
            enabled: e.enabled === true,
          }))
      : [];
  return {
    display_mode: value.display_mode === "partial" ? "partial" : "full",
    screenshot_mode: value.screenshot_mode === "detect" ? "detect" : "off",
    clipboard_mode: value.clipboard_mode === "detect" ? "detect" : "off",
    model_enabled: modelEnabled,
    combine_rules: modelEnabled && value.combine_rules === true,
    model_provider: "morvanta_guard",
    model_categories: { morvanta_guard: kept.length > 0 ? kept : [...PRIVACY_CATEGORIES] },
    custom_regex_rules: rules(value.custom_regex_rules),
    builtin_regex_overrides: rules(value.builtin_regex_overrides),
  };
}

// The settings record as the views read it: defaults for missing keys and every value within its
// rules. Kept apart from the store so that the start can read the record before the store loads.
import { resolveLanguage } from "../i18n/catalogue";
import { DEFAULT_SETTINGS, LOCAL_OUTPUT_SHORTCUTS, OLLAMA_OUTPUT_SHORTCUTS, normalizePrivacyManagement, type CopyMode, type OutputShortcuts } from "./defaults";

export type AppSettings = typeof DEFAULT_SETTINGS & Record<string, unknown>;

const SOUNDS = ["pluck", "tap", "tick", "soft", "chime", "bright"];

const ONLY_TRUE = [
  "text_paste_save_versions",
  "privacy_model_china_mirror",
  "privacy_model_proxy_enabled",
  "auto_switch_workspace",
  "clipboard_collection_shortcut_enabled",
  "text_paste_image_size_limit_enabled",
  "clipboard_collection_enabled",
  "notification_sound_enabled",
  "delete_ocr_files_immediately",
  "delete_paste_files_immediately",
  "delete_path_files_immediately",
  "lan_transfer_save_received_text",
  "lan_transfer_sidebar_compact",
  "lan_transfer_copy_received_text",
  "lan_transfer_copy_received_files",
  "lan_sync_copy_received_image_paths",
  "lan_sync_copy_received_paste_paths",
  "lan_sync_copy_received_file_paths",
  "lan_sync_receive_sound_enabled",
  "screenshot_merge_shortcut_enabled",
  "recording_hud_hide_on_capture",
  "freeze_on_screenshot",
];
const UNLESS_FALSE = [
  "auto_ocr_on_receive",
  "auto_switch_workspace_background",
  "notify_clipboard_collection_toggle",
  "clipboard_collection_text",
  "clipboard_collection_images",
  "clipboard_collection_files",
  "notification_system_enabled",
  "lan_sync_keep_received_badges",
  "check_updates_on_startup",
  "recording_hud_enabled",
];
const BOOLEAN_OR_FALSE = [
  "print_screen_auto_recovery_enabled",
  "launch_at_startup_as_administrator",
  "screenshot_annotate_shortcut_enabled",
  "scroll_capture_shortcut_enabled",
  "mac_style",
];
const SHORTCUT_TEXTS = ["clipboard_collection_shortcut", "screenshot_annotate_shortcut", "screenshot_merge_shortcut", "scroll_capture_shortcut"];
const ENUMS: Record<string, string[]> = {
  accent_color: ["emerald", "ocean", "indigo", "violet", "berry"],
  surface_style: ["glass", "classic"],
  startup_page: ["image", "paste", "path", "transfer", "ai"],
  ocr_prompt_preset: ["auto", "custom", "general", "table", "code", "formula", "plaintext"],
  ocr_prompt_profile: ["auto", "generic", "glm_ocr", "hunyuan_ocr"],
  screenshot_shortcut_capture_mode: ["region", "scroll_manual", "scroll_auto"],
  scroll_capture_shortcut_mode: ["manual", "auto"],
  scroll_capture_auto_scroll_speed: ["normal", "slow", "fast"],
  ocr_engine: ["local", "ollama", "llama_cpp"],
  local_ocr_reading_order: ["single_column", "multi_column"],
  local_ocr_text_format: ["lines", "paragraphs", "single_line", "indented"],
  image_dedup_mode: ["sha256", "pixels"],
  text_paste_copy_mode: ["path", "text"],
  history_retention_mode: ["archive", "keep"],
  lan_sync_receive_sound: ["soft", ...SOUNDS.filter((s) => s !== "soft")],
  screenshot_copy_mode: ["image_path", "none", "image", "ocr_markdown", "ocr_plaintext"],
};
const OUTPUT_MODES: CopyMode[] = ["none", "image", "image_path", "ocr_markdown", "ocr_plaintext"];

function ranged(value: unknown, min: number, max: number, fallback: number): number {
  const n = Math.round(Number(value));
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}
function clamped(value: unknown, min: number, max: number, fallback: number): number {
  const n = Number(value);
  return Number.isFinite(n) ? Math.min(max, Math.max(min, Math.round(n))) : fallback;
}
function idList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return [...new Set(value.filter((v): v is string => typeof v === "string" && v.length > 0))];
}

/** The loaded object with defaults for missing keys and every value within its rules. */
export function normalizeSettings(loaded: unknown): AppSettings {
  const raw = loaded && typeof loaded === "object" && !Array.isArray(loaded) ? { ...(loaded as Record<string, unknown>) } : {};
  const legacySoundEnabled = raw.clipboard_collection_sound_enabled;
  const legacySound = raw.clipboard_collection_sound;
  delete raw.clipboard_collection_sound_enabled;
  delete raw.clipboard_collection_sound;
  delete raw.notify_clipboard_collection;
  const s: Record<string, unknown> = { ...DEFAULT_SETTINGS, ...raw };

  s.clipboard_collection_enabled = raw.clipboard_collection_enabled === true;
  s.privacy_model_proxy_enabled =
    typeof raw.privacy_model_proxy_enabled === "boolean"
      ? raw.privacy_model_proxy_enabled
      : typeof raw.privacy_model_proxy_url === "string" && raw.privacy_model_proxy_url.trim() !== "";
  s.text_paste_image_size_limit_enabled =
    typeof raw.text_paste_image_size_limit_enabled === "boolean"
      ? raw.text_paste_image_size_limit_enabled
      : typeof raw.text_paste_max_image_mb === "number" && raw.text_paste_max_image_mb > 0 && raw.text_paste_max_image_mb !== 10;
  s.notification_system_enabled = raw.notification_system_enabled !== false;
  s.notify_ocr_done = raw.notify_ocr_done !== false;
  s.notification_sound_enabled = "notification_sound_enabled" in raw ? raw.notification_sound_enabled === true : legacySoundEnabled === true;
  const sound = "notification_sound" in raw ? raw.notification_sound : legacySound;
  s.notification_sound = typeof sound === "string" && SOUNDS.includes(sound) ? sound : "pluck";

  for (const key of ONLY_TRUE) s[key] = s[key] === true;
  for (const key of UNLESS_FALSE) s[key] = s[key] !== false;
  for (const key of BOOLEAN_OR_FALSE) s[key] = typeof s[key] === "boolean" ? s[key] : false;
  s.screenshot_dedup_enabled = typeof s.screenshot_dedup_enabled === "boolean" ? s.screenshot_dedup_enabled : true;
  s.ocr_toolbar_collapsed = typeof s.ocr_toolbar_collapsed === "boolean" ? s.ocr_toolbar_collapsed : null;
  for (const key of SHORTCUT_TEXTS) {
    if (typeof s[key] !== "string" || (s[key] as string).trim() === "") s[key] = (DEFAULT_SETTINGS as Record<string, unknown>)[key];
  }
  for (const [key, allowed] of Object.entries(ENUMS)) {
    if (!allowed.includes(s[key] as string)) s[key] = allowed[0];
  }
  s.language = resolveLanguage(s.language);
  s.text_paste_max_image_mb = clamped(s.text_paste_max_image_mb, 1, 512, 10);
  s.capture_diagnostics_retention_days = clamped(s.capture_diagnostics_retention_days, 1, 365, 14);
  s.history_archive_days = ranged(s.history_archive_days, 1, 365, 30);
  s.max_history_count = ranged(s.max_history_count, 1, 5000, 50);
  s.text_paste_history_limit = ranged(s.text_paste_history_limit, 1, 5000, 200);
  s.path_ref_history_limit = ranged(s.path_ref_history_limit, 1, 10000, 200);
  s.privacy_recent_cleared_at =
    Number.isSafeInteger(s.privacy_recent_cleared_at) && (s.privacy_recent_cleared_at as number) >= 0 ? s.privacy_recent_cleared_at : 0;
  if (typeof s.privacy_model_proxy_url !== "string") s.privacy_model_proxy_url = "";
  for (const key of ["hidden_tag_ids", "hidden_source_app_ids", "tag_display_order"]) s[key] = idList(s[key]);
  const order = Array.isArray(s.text_paste_detection_order) ? s.text_paste_detection_order.filter((v) => v === "image" || v === "text") : [];
  s.text_paste_detection_order = order.length === 2 && order.includes("image") && order.includes("text") ? order : ["image", "text"];
  const sources = (s.recording_sources && typeof s.recording_sources === "object" ? s.recording_sources : {}) as Record<string, unknown>;
  s.recording_sources = {
    screenshot: sources.screenshot !== false,
    paste: sources.paste === true,
    path_reference: sources.path_reference === true,
    clipboard: sources.clipboard === true,
  };
  for (const [key, fallback] of [
    ["local_screenshot_output_shortcuts", LOCAL_OUTPUT_SHORTCUTS],
    ["ollama_screenshot_output_shortcuts", OLLAMA_OUTPUT_SHORTCUTS],
  ] as const) {
    const stored = (s[key] && typeof s[key] === "object" ? s[key] : {}) as Record<string, unknown>;
    const map = {} as OutputShortcuts;
    for (const mode of OUTPUT_MODES) map[mode] = typeof stored[mode] === "string" ? (stored[mode] as string) : fallback[mode];
    s[key] = map;
  }
  (s.local_screenshot_output_shortcuts as OutputShortcuts).ocr_markdown = "";
  if (s.ocr_engine === "local" && s.screenshot_copy_mode === "ocr_markdown") s.screenshot_copy_mode = "ocr_plaintext";
  s.privacy_management = normalizePrivacyManagement(s.privacy_management);
  if (!s.record_toolbar_preferences || typeof s.record_toolbar_preferences !== "object") s.record_toolbar_preferences = {};
  for (const key of ["clipboard_collection_sync", "notify_copy", "screenshot_merge_idle_minutes"]) delete s[key];
  return s as AppSettings;
}

/** What the startup status answer says of the settings' launch flags. */
export function applyStartupStatus(settings: AppSettings, status: { enabled?: unknown; administrator?: unknown } | null): void {
  settings.launch_at_startup = status?.enabled === true;
  settings.launch_at_startup_as_administrator = status?.enabled === true && status?.administrator === true;
}

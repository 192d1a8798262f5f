// The settings the main window's frame reads (appearance, language, start page and the OCR
// control bar), taken from the back end's settings record with a default for every field.

export interface FrameSettings {
  language: string;
  theme: "light" | "dark" | "system";
  accent_color: string;
  surface_style: string;
  show_tooltips: boolean;
  mac_style: boolean;
  startup_page: string;
  ocr_toolbar_collapsed: boolean | null;
  ocr_enabled: boolean;
  screenshot_copy_mode: string;
  recording_hud_enabled: boolean;
  recording_hud_hide_on_capture: boolean;
  screenshot_merge_shortcut_enabled: boolean;
  screenshot_merge_shortcut: string;
  check_updates_on_startup: boolean;
}

export const DEFAULT_FRAME_SETTINGS: FrameSettings = {
  language: "zh_CN",
  theme: "system",
  accent_color: "emerald",
  surface_style: "glass",
  show_tooltips: true,
  mac_style: false,
  startup_page: "image",
  ocr_toolbar_collapsed: null,
  ocr_enabled: true,
  screenshot_copy_mode: "image_path",
  recording_hud_enabled: true,
  recording_hud_hide_on_capture: false,
  screenshot_merge_shortcut_enabled: false,
  screenshot_merge_shortcut: "Alt+Super+X",
  check_updates_on_startup: true,
};

/** Keeps known keys of the right type; anything else keeps its default. */
export function frameSettingsFrom(raw: unknown): FrameSettings {
  const result: FrameSettings = { ...DEFAULT_FRAME_SETTINGS };
  if (!raw || typeof raw !== "object") return result;
  const source = raw as Record<string, unknown>;
  const target = result as unknown as Record<string, unknown>;
  for (const [key, fallback] of Object.entries(DEFAULT_FRAME_SETTINGS)) {
    const value = source[key];
    if (value === undefined) continue;
    if (fallback === null ? typeof value === "boolean" || value === null : typeof value === typeof fallback) target[key] = value;
  }
  if (!["light", "dark", "system"].includes(result.theme)) result.theme = "system";
  return result;
}

/** The settings in use; `failure` holds the reason when the last load failed. */
export interface SettingsLoad {
  settings: FrameSettings;
  loaded: boolean;
  failure: { error: unknown } | null;
}

/**
 * TEST-ONLY path: tests ask the frame to reload its settings from the back end after a
 * `save_settings`, or patch appearance values in memory to walk every combination
 * quickly. Nothing is saved to the back end; the next page load starts from its settings.
 */
export const TEST_SETTINGS_EVENT = "tessmark-test:frame-settings";

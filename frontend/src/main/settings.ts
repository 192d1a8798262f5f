// The settings the main window's frame reads, loaded from the back end. Until the
// settings store exists this is the one place that knows how to read them and what
// to do when the back end has no settings command yet.
import { invoke } from "../ipc";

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
  screenshot_copy_mode: "image",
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

export type SettingsLoad = { settings: FrameSettings; loaded: boolean };

/**
 * Reads the settings. A back end without the settings command yet answers
 * "Command load_settings not found": the frame then runs on the defaults (default language).
 */
export async function loadFrameSettings(): Promise<SettingsLoad> {
  try {
    return { settings: frameSettingsFrom(await invoke("load_settings")), loaded: true };
  } catch (error) {
    if (error === "Command load_settings not found") return { settings: { ...DEFAULT_FRAME_SETTINGS }, loaded: true };
    return { settings: { ...DEFAULT_FRAME_SETTINGS }, loaded: false };
  }
}

/**
 * TEST-ONLY path: tests ask the frame to reload its settings from the back end after a
 * `save_settings`, or patch appearance values in memory to walk every combination
 * quickly. Nothing is stored; the next page load starts from the back end's settings.
 */
export const TEST_SETTINGS_EVENT = "tessmark-test:frame-settings";

// The commands behind the settings store: the stored record, and the settings a subsystem
// applies itself beside it.
import { command, invoke } from "../ipc";

/** The stored settings record, as the back end answers it (the views keep the fields they know). */
export const loadSettings = () => invoke("load_settings");
export const saveSettingsCommand = command<{ settingsData: Record<string, unknown> }>("save_settings");

/** Whether the application starts with the session; the administrator flag is always false here. */
export interface StartupStatus {
  enabled?: unknown;
  administrator?: unknown;
}
export const getStartupStatus = command<void, StartupStatus | null>("get_startup_status");
export const setStartupMode = command<{ enabled: boolean; administrator: boolean }, StartupStatus | null>("set_startup_mode");

// The settings that a subsystem applies itself, beside the stored record; the store passes the
// setting's value on as the user gave it, and the back end checks it.
export const setImageDedupPreferences = command<{ preferences: Record<string, unknown> }>("set_image_dedup_preferences");
export const setClipboardCollectionEnabled = command<{ enabled: unknown }>("set_clipboard_collection_enabled");
export const setAppDiagnosticsEnabled = command<{ enabled: unknown }>("set_app_diagnostics_enabled");
export const setCaptureDiagnosticsEnabled = command<{ enabled: unknown }>("set_capture_diagnostics_enabled");
export const setCaptureDiagnosticsRetentionDays = command<{ days: number }>("set_capture_diagnostics_retention_days");
export const updateTrayLanguage = command<{ language: string }, null>("update_tray_language");
export const toggleShortcutEnabled = command<{ key: string; enabled: unknown }>("toggle_shortcut_enabled");
export const updateScreenshotShortcutCaptureMode = command<{ mode: unknown }>("update_screenshot_shortcut_capture_mode");
export const updateScrollCaptureShortcutMode = command<{ mode: unknown }>("update_scroll_capture_shortcut_mode");

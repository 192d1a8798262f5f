// The settings commands the views call.
import { command, shellApp, shellDialog } from "../../ipc";
import type { ShortcutNotice } from "../../desktop/api";
import type { CaptureEvent, CaptureSession } from "./tabs/captureSessionRules";

// Shortcut recording and the shortcut update commands; each answers once the back end has
// registered and stored the new shortcut.
export const beginShortcutRecording = command<{ capturePrintScreen: boolean }, string>("begin_shortcut_recording");
export const renewShortcutRecording = command<{ token: string }, boolean>("renew_shortcut_recording");
export const endShortcutRecording = command<{ token: string }, unknown>("end_shortcut_recording");
export const updateShortcutCommands = {
  update_global_shortcut: command<{ shortcut: string }, unknown>("update_global_shortcut"),
  update_screenshot_annotate_shortcut: command<{ shortcut: string }, unknown>("update_screenshot_annotate_shortcut"),
  update_screenshot_merge_shortcut: command<{ shortcut: string }, unknown>("update_screenshot_merge_shortcut"),
  update_scroll_capture_shortcut: command<{ shortcut: string }, unknown>("update_scroll_capture_shortcut"),
  update_text_paste_shortcut: command<{ shortcut: string }, unknown>("update_text_paste_shortcut"),
  update_clipboard_collection_shortcut: command<{ shortcut: string }, unknown>("update_clipboard_collection_shortcut"),
  update_path_ref_shortcut: command<{ shortcut: string }, unknown>("update_path_ref_shortcut"),
  update_toggle_window_shortcut: command<{ shortcut: string }, unknown>("update_toggle_window_shortcut"),
};
export type UpdateShortcutCommand = keyof typeof updateShortcutCommands;
export const updateScreenshotOutputShortcut = command<{ engine: string; mode: string; shortcut: string }, unknown>("update_screenshot_output_shortcut");
export const swapScreenshotOutputShortcuts = command<{ engine: string; sourceMode: string; targetMode: string }, Record<string, string>>(
  "swap_screenshot_output_shortcuts",
);

export { getShortcutRegistrationNotice as getShortcutNotice, type ShortcutNotice } from "../../desktop/api";
export const retryShortcutRegistration = command<{ automatic: boolean }, ShortcutNotice | null>("retry_shortcut_registration");

export interface ScreenshotShortcutStatus {
  enabled?: boolean;
  registered?: boolean;
  recording?: boolean;
  repairing?: boolean;
  conflict?: boolean;
  shortcut?: string;
  /** The desktop binds keys itself (Wayland): not registering is no problem. */
  desktopBindsKeys?: boolean;
}
export const getScreenshotShortcutStatus = command<void, ScreenshotShortcutStatus>("get_screenshot_shortcut_registration_status");
export const repairScreenshotShortcut = command<void, ScreenshotShortcutStatus>("repair_screenshot_shortcut");

/** Clipboard collection as the collector reports it. */
export interface CollectionStatus {
  enabled?: boolean;
  state?: "off" | "watching" | "blocked" | "unsupported";
  errorCode?: string | null;
  savedCount?: number;
  countAvailable?: boolean;
}
export const getClipboardCollectionStatus = command<void, CollectionStatus>("get_clipboard_collection_status");
export const retryClipboardCollection = command<void, CollectionStatus>("retry_clipboard_collection");

export const restartAsAdministrator = command<void, unknown>("restart_as_administrator");
export const getAdministratorStatus = command<void, boolean>("get_administrator_status");

export interface ReleaseNote {
  title: string;
  text: string;
}
export interface ReleaseNotes {
  version: string;
  date: string;
  dateLabel: string;
  summary: string;
  notes: ReleaseNote[];
}
export interface UpdateCheckResult {
  language: "zh" | "en";
  currentVersion: string;
  latestVersion: string | null;
  updateAvailable: boolean;
  releases: ReleaseNotes[];
  notesComplete: boolean;
}
export const checkAppUpdate = command<{ language: "zh" | "en" }, UpdateCheckResult>("check_app_update");

export interface AppDiagnosticEvent {
  runId: string;
  sequence: number;
  timestampMs: number;
  operation: string;
  errorKind: string;
  appVersion: string;
  durationMs: number | null;
  httpStatus: number | null;
  osCode: number | null;
  ocrEngine: string | null;
}
export interface AppDiagnosticsEvents {
  events: AppDiagnosticEvent[];
  totalEvents: number;
  malformedLines: number;
  status: { writerReady: boolean; ioFailures: number; droppedEvents: number; queuedEvents: number; suppressedEvents: number };
}
export const getAppDiagnosticsEvents = command<{ limit: number }, AppDiagnosticsEvents>("get_app_diagnostics_events");
export const exportAppDiagnostics = command<{ destinationPath: string }, unknown>("export_app_diagnostics");
export const clearAppDiagnostics = command<void, unknown>("clear_app_diagnostics");
export const openDiagnosticsFolder = command<void, null>("open_capture_diagnostics_folder");
export interface CaptureDiagnosticsStatus {
  available: boolean;
  captureInProgress: boolean;
  revision: number;
  writerState: string;
}
export const getCaptureDiagnosticsStatus = command<void, CaptureDiagnosticsStatus>("get_capture_diagnostics_status");
export interface CaptureDiagnosticsOverview {
  snapshotId: string;
  revision: number;
  fileCount: number;
  totalBytes: number;
  eventCount: number;
  captureSessionCount: number;
  attentionCount: number;
  malformedLineCount: number;
  unsupportedSchemaCount: number;
  droppedEvents: number;
  currentRunDroppedEvents: number;
  logDirectory: string;
}
export const getCaptureDiagnosticsOverview = command<void, CaptureDiagnosticsOverview>("get_capture_diagnostics_overview");
export const exportCaptureDiagnostics = command<
  { request: { snapshotId: string; destinationPath: string; sessionKey: string | null } },
  { eventCount: number; byteLength: number }
>("export_capture_diagnostics");
export interface CaptureSessionsRequest {
  snapshotId: string;
  offset: number;
  limit: number;
  filter: "all" | "attention" | "unfinished";
  runScope: "current" | "all";
  captureId: string | null;
}
export const listCaptureDiagnosticSessions = command<{ request: CaptureSessionsRequest }, { total: number; offset: number; items: CaptureSession[] }>(
  "list_capture_diagnostic_sessions",
);
export const getCaptureDiagnosticTimeline = command<
  { request: { snapshotId: string; sessionKey: string; offset: number; limit: number } },
  { total: number; offset: number; items: CaptureEvent[] }
>("get_capture_diagnostic_timeline");
export const clearCaptureDiagnostics = command<void, { revision: number; removedFileCount: number; removedBytes: number }>("clear_capture_diagnostics");
/** Asks the user where an export goes; null when the dialog was dismissed. */
export const chooseSavePath = (title: string, defaultName: string, filter: { name: string; extensions: string[] }) =>
  shellDialog.save({ title, defaultName, filters: [filter] });

/** The application's version as the window shell knows it. */
export const getAppVersion = () => shellApp.version();
export const openExternalUrl = (url: string) => shellApp.openUrl(url);
export const configureLlamaService = command<{ executable: string; preset: string }, null>("configure_llama_service");

// The privacy checks as the main window's notice reads them.
export const privacyManagementTestModel = command<{ config: Record<string, unknown> }, unknown>("privacy_management_test_model");
export const privacyManagementRetryModelChecks = command<void, null>("privacy_management_retry_model_checks");

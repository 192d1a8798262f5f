// The commands of the Maintenance and About tabs and of the main window's update check.
import { command, shellApp } from "../../ipc";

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

/** The application's version as the window shell knows it. */
export const getAppVersion = () => shellApp.version();
export const openExternalUrl = (url: string) => shellApp.openUrl(url);

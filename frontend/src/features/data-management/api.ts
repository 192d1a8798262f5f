// The Data tab's commands: the history export (counts, ZIP, cancel), the cleanup list and the
// data directory's location.
import { command, listen, shellDialog, type UnlistenFn } from "../../ipc";
import type { RecordKind, RetentionCandidate, RetentionCounts } from "../../records";

export { getConfigDir, openFolder } from "../../desktop/api";

export type ExportKind = RecordKind;
export type ExportScope = "history" | "favorites" | "archive";
export interface ExportFilter {
  kinds: ExportKind[];
  scopes: ExportScope[];
  startTimestamp: number | null;
  endTimestamp: number | null;
  /** Private records are left out unless asked for on purpose. */
  includePrivate?: boolean;
}
type ScopeCounts = Record<ExportScope, number>;
export type ExportAvailability = { ocr: ScopeCounts; paste: ScopeCounts; pathRef: ScopeCounts };
export interface ExportSummary {
  records: number;
  files: number;
  missingFiles: number;
}
export const getExportAvailability = command<{ filter: ExportFilter }, ExportAvailability>("get_history_export_availability");
export const previewHistoryExport = command<{ filter: ExportFilter }, { total: number }>("preview_history_export");
export const exportHistoryZip = command<{ filter: ExportFilter; path: string; lang: string }, ExportSummary>("export_history_zip");
export const cancelHistoryExport = command<void, null>("cancel_history_export");
export const onExportProgress = (handler: (p: { done: number; total: number }) => void): Promise<UnlistenFn> =>
  listen<{ done: number; total: number }>("history-export-progress", (e) => handler(e.payload));

export interface CleanupItem {
  id: number;
  token: string;
  name: string;
  path: string;
  kind: string;
  size: number;
  modifiedAt: number;
  retained: boolean;
  retry: boolean;
}
export interface CleanupSkipped {
  id: number;
  name: string | null;
  path: string | null;
  reason: "missing" | "changed" | "unreadable" | "identity_missing" | "unsafe";
  token: string | null;
  clearBlockedReason?: string;
}
export interface CleanupPage {
  items: CleanupItem[];
  total: number;
  totalBytes: number;
  nextCursor: number | null;
  unavailable: number;
  skipped: CleanupSkipped[];
}
export interface Selection {
  id: number;
  token: string;
}
export interface CleanupFailure {
  id: number;
  message: string;
}
export const queryCleanupFiles = command<
  { query: { search: string; kind: string | null; cursor: number | null; limit: number | null } },
  CleanupPage
>("query_cleanup_files");
export const previewCleanupFile = command<
  { selection: Selection },
  { kind: string; text: string | null; imageUrl: string | null; truncated: boolean }
>("preview_cleanup_file");
export const deleteCleanupFiles = command<
  { selections: Selection[] },
  { deletedIds: number[]; deletedBytes: number; failures: CleanupFailure[] }
>("delete_cleanup_files");
export const clearMissingCleanupEntries = command<{ selections: Selection[] }, { clearedIds: number[]; failures: CleanupFailure[] }>(
  "clear_missing_cleanup_entries",
);

export const previewConfigDir = command<{ path: string }, { same: boolean; path: string; containsAppData: boolean }>("preview_config_dir");
export interface Relocation {
  current: string;
  previous: string | null;
  previousTarget: string | null;
}
export const setConfigDir = command<{ path: string; includeDetails: boolean }, Relocation>("set_config_dir");

export { enforceHistoryRetention, type RetentionCandidate, type RetentionCounts } from "../../records";
export const previewHistoryRetention = command<{ candidate?: RetentionCandidate }, RetentionCounts>("preview_history_retention");

/** Asks the user where the export goes; null when the dialog was dismissed. */
export const chooseExportPath = (title: string, defaultName: string, filter: { name: string; extensions: string[] }) =>
  shellDialog.save({ title, defaultName, filters: [filter] });
export const collectHistoryExport = command<{ filter: ExportFilter }, import("./exportText").CollectedExport>("collect_history_export");
export const writeFile = command<{ path: string; contents: string }, null>("write_file");

// ---- the folder mirror ----

export interface MirrorConfig {
  enabled: boolean;
  directory: string;
  kinds: ExportKind[];
  scopes: ExportScope[];
  tagIds: string[];
  groupIds: string[];
  includeHistory: boolean;
  backfillFrom: number | null;
  dailyNotes: boolean;
  includeRedacted: boolean;
  includeRelated: boolean;
  allowExternalImages: boolean;
  maxImageMib: number;
  trashRetentionDays: number | null;
  includeNotes: boolean;
  includeCollected: boolean;
  includeReceived: boolean;
  includeSourceApp: boolean;
  obsidianLinks: boolean;
  keepRemoteImages: boolean;
  startedAt: number | null;
  mirrorId: string;
  source: string;
}
export interface MirrorIssue {
  daily: boolean;
  kind: ExportKind;
  id: string;
  path: string | null;
  message: string;
}
export interface MirrorStatus {
  revision: string;
  running: boolean;
  scanned: number;
  verified: number;
  written: number;
  retired: number;
  conflicts: number;
  failures: number;
  issues: MirrorIssue[];
  lastSyncAt: number | null;
  error: string | null;
}
export interface MirrorState {
  config: MirrorConfig;
  revision: string;
  storageRevision: number;
  status: MirrorStatus;
  outputDirectory: string | null;
}
type Revisions = { revision: string; storageRevision: number };
export interface MirrorConflict {
  day: string | null;
  kind: ExportKind;
  id: string;
  token: string;
  files: string[];
}
export interface MirrorReview {
  token: string;
  count: number;
  bytes: number;
  cutoff: number;
}
export type MirrorChoice = { value: string; label: string };
export const getMarkdownMirror = command<void, MirrorState>("get_markdown_mirror");
export const saveMarkdownMirror = command<{ config: MirrorConfig } & Revisions, MirrorState>("save_markdown_mirror");
export const syncMarkdownMirror = command<Revisions, MirrorState>("sync_markdown_mirror");
export const previewMirrorConflicts = command<Revisions, MirrorConflict[]>("preview_markdown_mirror_conflicts");
export const resolveMirrorConflicts = command<Revisions & { selections: Omit<MirrorConflict, "files">[] }, MirrorState>(
  "resolve_markdown_mirror_conflicts",
);
export const resolveMirrorDirectory = command<{ path: string }, string>("resolve_markdown_mirror_directory");
export const previewMirrorCleanup = command<Revisions, MirrorReview>("preview_markdown_mirror_cleanup");
export const purgeMirrorCleanup = command<Revisions & { review: MirrorReview }, number>("purge_markdown_mirror_cleanup");
export const getMirrorChoices = command<void, { tags: MirrorChoice[]; groups: MirrorChoice[] }>("get_markdown_mirror_choices");
export const chooseMirrorFolder = (title: string, current: string): Promise<string | null> => shellDialog.folder({ title, current });

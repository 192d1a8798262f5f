// The AI history commands with their arguments and answers.
import { command, listen } from "../ipc";
import type { TextRecordKind } from "../records/reference";

export type HistoryAction = "confirm" | "undo";

export interface HistoryFilter {
  fromMs?: number;
  toMs?: number;
  statuses?: string[];
  offset?: number;
  limit?: number;
  changeIds?: string[];
  operationIds?: string[];
}

export interface AiChange {
  id: string;
  kind: string;
  recordId: string;
  label: string;
  recordLabel: string;
  tagName: string | null;
  undoReason: string | null;
  field: string;
  before: unknown;
  after: unknown;
  status: string;
  reason: string | null;
  isPrivate: boolean;
  privacyState: string | null;
  automatic: string | null;
  truncated: boolean;
  bundleId: string;
  undoBlockedByLater: boolean;
  canUndo?: boolean;
}

export interface AiActivity {
  source?: string;
  resultCount?: number;
  outcome?: string;
  files?: Array<{ name: string; phase: string }>;
  filesTruncated?: boolean;
  textLength?: number;
}

export interface AiOperation {
  id: string;
  taskId: string;
  taskName: string;
  tool: string;
  createdAtMs: number;
  status: string;
  resolvedAtMs: number | null;
  category: string;
  activity: AiActivity | null;
  changes: AiChange[];
  changesTruncated: boolean;
  changeCount: number;
  undoBlockedByLater: boolean;
  pendingChangeCount?: number;
  undoableChangeCount?: number;
}

export interface HistoryPage {
  items: AiOperation[];
  total: number;
  pendingCount: number;
}

export interface AiHistoryRecord {
  exists?: boolean;
  concealed?: boolean;
  kind?: string;
  filename?: string;
  text?: string;
  archiveMonth?: string | null;
  imageAssetFilePk?: number | null;
  version?: string;
  totalCharacters?: number;
  nextOffset?: number | null;
}

export const listAiOperationHistory = command<{ filter: HistoryFilter }, HistoryPage>("list_ai_operation_history");
export const getAiOperationDetail = command<{ id: string; revealPrivate: boolean }, AiOperation>("get_ai_operation_detail");
export const resolveAiOperationHistory = command<
  { changeIds: string[]; operationIds: string[]; action: HistoryAction },
  { changed: number }
>("resolve_ai_operation_history");
export const previewAiHistoryCleanup = command<{ filter: HistoryFilter }, { count: number; token: string }>("preview_ai_history_cleanup");
export const cleanupAiOperationHistory = command<{ filter: HistoryFilter; previewToken: string }, { removed: number }>(
  "cleanup_ai_operation_history",
);
export const getAiHistoryRecord = command<
  { changeId: string; revealPrivate: boolean; offset: number; expectedVersion?: string },
  AiHistoryRecord
>("get_ai_history_record");

export interface CleanupSuggestion {
  kind: TextRecordKind;
  id: string;
  label: string;
  reason: string;
  createdAtMs: number;
  recordAtMs: number | null;
  contentVersion: string;
  contentChanged: boolean;
  concealed: boolean;
}
export interface CleanupSuggestionPage {
  records: CleanupSuggestion[];
  total: number;
}
export const listAiCleanupSuggestions = command<{ offset: number }, CleanupSuggestionPage>("list_ai_cleanup_suggestions");
export const keepAiCleanupRecord = command<
  { kind: TextRecordKind; recordId: string; expectedVersion: string; suggestedAtMs: number; aiReview: { changeIds: string[] } },
  { kept: boolean }
>("keep_ai_cleanup_record");
export const getAiCleanupRecord = command<
  { kind: TextRecordKind; recordId: string; suggestedAtMs: number; expectedVersion: string; offset: number },
  AiHistoryRecord
>("get_ai_cleanup_record");
export const getAiCleanupImage = command<
  { kind: TextRecordKind; recordId: string; suggestedAtMs: number; expectedVersion: string },
  Uint8Array
>("get_ai_cleanup_image");

/** The back-end events after which the history reloads. */
export const HISTORY_EVENTS = ["ai-operation-history-changed", "ai-workspace-changed", "privacy-management-changed"] as const;

/** Subscribes `reload` to every history event; answers the unsubscribe. */
export async function listenHistoryEvents(reload: () => void): Promise<() => void> {
  const stops = await Promise.all(HISTORY_EVENTS.map((name) => listen(name, () => reload())));
  return () => stops.forEach((stop) => stop());
}

// The shared rules of the AI history: which changes can still be confirmed or undone, what a
// selection counts for an action, the queries the status and time filters send, and the text
// shown for a failed command.
import type { AiChange, AiOperation, HistoryAction, HistoryFilter } from "./api";
import { ErrorCodes, hasErrorCode } from "../ipc";
import { errorText } from "../feedback/failureNotice";
import type { MessageKey, Translator } from "../i18n/catalogue";

export type StatusFilter = "all" | "pending" | "confirmed" | "undone" | "completed" | "other";
export type TimeFilter = "all" | "today" | "week" | "month" | "custom";

export const STATUS_FILTERS: StatusFilter[] = ["all", "pending", "confirmed", "undone", "completed", "other"];
export const TIME_FILTERS: TimeFilter[] = ["all", "today", "week", "month", "custom"];
export const FINISHED_STATUSES = ["confirmed", "undone", "superseded", "failed", "completed"] as const;
export const MAX_SELECTED_OPERATIONS = 2000;
export const MAX_SELECTED_CHANGES = 20000;
export const UNPAGED_LIMIT = 200;

/** The statuses a status filter sends; none for "all". */
export function statusesFor(filter: StatusFilter): string[] {
  if (filter === "all") return [];
  if (filter === "other") return ["superseded", "failed", "partial", "running"];
  return [filter];
}

/** Local midnight of the day `now` falls on, moved by `days` whole days. */
export function localMidnight(now: Date, days = 0): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + days).getTime();
}

/** The bounds of a time filter: from local midnight of its first day to local midnight after today. */
export function timeBounds(filter: TimeFilter, now: Date, custom?: { fromMs: number; toMs: number } | null): { fromMs?: number; toMs?: number } {
  const first = { today: 0, week: -6, month: -29 } as Record<string, number>;
  if (filter === "custom") return custom ? { fromMs: custom.fromMs, toMs: custom.toMs } : {};
  if (!(filter in first)) return {};
  return { fromMs: localMidnight(now, first[filter]), toMs: localMidnight(now, 1) };
}

/** A picked day range as bounds: local midnight of the first day to local midnight after the last. */
export function dayRange(first: Date, last: Date): { fromMs: number; toMs: number } {
  return { fromMs: localMidnight(first), toMs: localMidnight(last, 1) };
}

/** The query of one page; page size 0 is the unpaged mode, which asks 200 at a time. */
export function pageQuery(
  status: StatusFilter,
  bounds: { fromMs?: number; toMs?: number },
  page: number,
  pageSize: number,
  changeIds: string[],
): HistoryFilter {
  const query: HistoryFilter = {
    statuses: statusesFor(status),
    offset: pageSize === 0 ? 0 : (Math.max(page, 1) - 1) * pageSize,
    limit: pageSize === 0 ? UNPAGED_LIMIT : pageSize,
  };
  if (bounds.fromMs !== undefined) query.fromMs = bounds.fromMs;
  if (bounds.toMs !== undefined) query.toMs = bounds.toMs;
  if (changeIds.length > 0) query.changeIds = changeIds;
  return query;
}

/** The last page that holds something of `total`; at least 1. */
export function lastPage(total: number, limit: number): number {
  return Math.max(1, Math.ceil(total / Math.max(limit, 1)));
}

/** The default clean-up filter: settled before local midnight 30 days ago, finished statuses. */
export function defaultCleanupFilter(now: Date): HistoryFilter {
  return { toMs: localMidnight(now, -30), statuses: [...FINISHED_STATUSES] };
}

export function canConfirmChange(change: Pick<AiChange, "status">): boolean {
  return change.status === "pending";
}

export function canUndoChange(change: Pick<AiChange, "status" | "canUndo">): boolean {
  if (change.canUndo === undefined) return change.status === "pending";
  return change.canUndo && (change.status === "pending" || change.status === "confirmed");
}

export function changeEligible(change: Pick<AiChange, "status" | "canUndo">): boolean {
  return canConfirmChange(change) || canUndoChange(change);
}

/** How many changes an action on the whole operation would resolve. */
export function operationCount(operation: AiOperation, action: HistoryAction): number {
  if (!["pending", "confirmed", "partial"].includes(operation.status)) return 0;
  const stated = action === "confirm" ? operation.pendingChangeCount : operation.undoableChangeCount;
  if (typeof stated === "number") return stated;
  return operation.changes.filter(action === "confirm" ? canConfirmChange : canUndoChange).length;
}

/**
 * The count of an action over a selection: each selected eligible change plus each selected
 * operation's own count. A lone blocked change or operation offers no undo.
 */
export function selectionCount(
  operations: AiOperation[],
  changes: AiChange[],
  action: HistoryAction,
): number {
  const eligible = action === "confirm" ? canConfirmChange : canUndoChange;
  if (action === "undo" && operations.length + changes.length === 1) {
    const only = operations[0] ?? changes[0];
    if (only.undoBlockedByLater) return 0;
  }
  return changes.filter(eligible).length + operations.reduce((sum, op) => sum + operationCount(op, action), 0);
}

/** The message key of a failed history command, by the code inside its error text. */
export function historyErrorKey(error: string): string {
  const codes: Array<[string, string]> = [
    ["AI_HISTORY_LATER_CHANGE", "ai_history_undo_later"],
    ["AI_HISTORY_CONFLICT", "ai_history_conflict"],
    ["AI_HISTORY_NOT_FOUND", "ai_history_not_found"],
    ["AI_HISTORY_INVALID", "ai_history_invalid"],
    ["AI_HISTORY_SELECTION_TOO_LARGE", "ai_history_selection_limit"],
  ];
  return codes.find(([code]) => error.includes(code))?.[1] ?? "ai_history_failed";
}

/** The changes listed under an operation: automatic privacy changes that were taken back are left out. */
export function visibleChanges(operation: AiOperation): AiChange[] {
  return operation.changes.filter((c) => !(c.automatic === "privacy" && (c.status === "superseded" || c.status === "undone")));
}

const EXPANDING_OUTCOMES = ["rejected", "interrupted", "submitted", "queued", "transferring", "cancelled", "filled"];

export function expandable(operation: AiOperation): boolean {
  return (
    visibleChanges(operation).length > 0 ||
    operation.changesTruncated === true ||
    operation.category === "transfer" ||
    EXPANDING_OUTCOMES.includes(String(operation.activity?.outcome ?? ""))
  );
}

/** Cuts a long text to 60 characters plus an ellipsis. */
export function shortText(text: string, limit = 60): string {
  const chars = [...text];
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : text;
}

/** Cleanup suggestions come 20 to a page. */
export const CLEANUP_PAGE_SIZE = 20;

/** The offset of the last page of `total` suggestions (0 when there are none). */
export function lastCleanupPage(total: number): number {
  return (lastPage(total, CLEANUP_PAGE_SIZE) - 1) * CLEANUP_PAGE_SIZE;
}

/** Where the review goes after a keep left `shown` items on the page at `offset`, of `total`. */
export function cleanupPageAfterKeep(offset: number, shown: number, total: number): number {
  return shown > 0 ? offset : lastCleanupPage(total);
}

/** The message of a failed keep (or record view) by the code in its error. */
export function cleanupKeepErrorKey(error: string, fallback = "ai_cleanup_save_failed"): string {
  if (hasErrorCode(error, ErrorCodes.AI_CLEANUP_CONTENT_CHANGED)) return "ai_cleanup_changed_error";
  if (hasErrorCode(error, ErrorCodes.AI_CLEANUP_NOT_FOUND)) return "ai_cleanup_preview_gone";
  return fallback;
}

/** A transfer's files: this many at first, this many more per request. */
export const TRANSFER_FILES_FIRST = 10;
export const TRANSFER_FILES_MORE = 20;

export function historyErrorText(t: Translator, error: unknown): string {
  return t(historyErrorKey(errorText(error)) as MessageKey);
}

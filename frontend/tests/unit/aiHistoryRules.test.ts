import { describe, expect, it } from "vitest";
import type { AiChange, AiOperation } from "../../src/ai-operations/api";
import {
  cleanupKeepErrorKey,
  cleanupPageAfterKeep,
  defaultCleanupFilter,
  lastCleanupPage,
  historyErrorKey,
  lastPage,
  localMidnight,
  operationCount,
  pageQuery,
  selectionCount,
  timeBounds,
  visibleChanges,
} from "../../src/ai-operations/historyRules";

const change = (over: Partial<AiChange>): AiChange => ({
  id: "c", kind: "ocr", recordId: "r", label: "", recordLabel: "", tagName: null, undoReason: null, field: "text",
  before: null, after: null, status: "pending", reason: null, isPrivate: false, privacyState: null, automatic: null,
  truncated: false, bundleId: "b", undoBlockedByLater: false, ...over,
});
const operation = (over: Partial<AiOperation>): AiOperation => ({
  id: "op", taskId: "", taskName: "", tool: "t", createdAtMs: 0, status: "pending", resolvedAtMs: null, category: "write",
  activity: null, changes: [], changesTruncated: false, changeCount: 0, undoBlockedByLater: false, ...over,
});

describe("AI history eligibility", () => {
  it.each([
    ["pending, undo flag absent", change({ status: "pending" }), 1, 1],
    ["confirmed, undo flag absent", change({ status: "confirmed" }), 0, 0],
    ["confirmed and undoable", change({ status: "confirmed", canUndo: true }), 0, 1],
    ["confirmed, no longer undoable", change({ status: "confirmed", canUndo: false }), 0, 0],
    ["undone", change({ status: "undone", canUndo: true }), 0, 0],
  ])("%s", (_name, c, confirm, undo) => {
    expect(selectionCount([], [c], "confirm")).toBe(confirm);
    expect(selectionCount([], [c, change({ id: "other", status: "undone" })], "undo")).toBe(undo);
  });

  it("takes an operation's stated counts, and nothing from finished operations", () => {
    const counted = operation({ pendingChangeCount: 3, undoableChangeCount: 5, changes: [change({})] });
    expect([operationCount(counted, "confirm"), operationCount(counted, "undo")]).toEqual([3, 5]);
    const uncounted = operation({ status: "partial", changes: [change({}), change({ status: "confirmed", canUndo: true })] });
    expect([operationCount(uncounted, "confirm"), operationCount(uncounted, "undo")]).toEqual([1, 2]);
    for (const status of ["undone", "superseded", "failed", "running", "completed"]) {
      expect(operationCount(operation({ status, pendingChangeCount: 2, undoableChangeCount: 2 }), "undo")).toBe(0);
    }
  });

  it("offers no undo for a lone blocked operation, but does with another one", () => {
    const blocked = operation({ id: "a", undoBlockedByLater: true, undoableChangeCount: 2 });
    const free = operation({ id: "b", undoableChangeCount: 1 });
    expect(selectionCount([blocked], [], "undo")).toBe(0);
    expect(selectionCount([blocked, free], [], "undo")).toBe(3);
    expect(selectionCount([], [change({ undoBlockedByLater: true })], "undo")).toBe(0);
  });

  it("hides automatic privacy changes that were taken back", () => {
    const op = operation({
      changes: [
        change({ id: "1", automatic: "privacy", status: "undone" }),
        change({ id: "2", automatic: "privacy", status: "superseded" }),
        change({ id: "3", automatic: "privacy", status: "pending" }),
        change({ id: "4", automatic: "archive", status: "undone" }),
      ],
    });
    expect(visibleChanges(op).map((c) => c.id)).toEqual(["3", "4"]);
  });
});

describe("AI history queries", () => {
  const now = new Date(2026, 2, 15, 13, 30);
  it.each([
    ["all", {}],
    ["today", { fromMs: localMidnight(now), toMs: localMidnight(now, 1) }],
    ["week", { fromMs: new Date(2026, 2, 9).getTime(), toMs: new Date(2026, 2, 16).getTime() }],
    ["month", { fromMs: new Date(2026, 1, 14).getTime(), toMs: new Date(2026, 2, 16).getTime() }],
  ] as const)("time filter %s", (filter, bounds) => {
    expect(timeBounds(filter, now)).toEqual(bounds);
  });

  it.each([
    ["pending page 3 of 50", "pending", 3, 50, [], { statuses: ["pending"], offset: 100, limit: 50 }],
    ["other statuses", "other", 1, 100, [], { statuses: ["superseded", "failed", "partial", "running"], offset: 0, limit: 100 }],
    ["unpaged asks 200 from the start", "all", 4, 0, [], { statuses: [], offset: 0, limit: 200 }],
    ["related changes", "all", 1, 50, ["c1"], { statuses: [], offset: 0, limit: 50, changeIds: ["c1"] }],
  ] as const)("%s", (_name, status, page, size, ids, query) => {
    expect(pageQuery(status, {}, page, size, [...ids])).toEqual(query);
  });

  it("moves past-the-end pages to the last one", () => {
    expect([lastPage(0, 50), lastPage(100, 50), lastPage(101, 50)]).toEqual([1, 2, 3]);
  });

  it("cleans up finished operations settled before the day 30 days ago", () => {
    expect(defaultCleanupFilter(now)).toEqual({
      toMs: new Date(2026, 1, 13).getTime(),
      statuses: ["confirmed", "undone", "superseded", "failed", "completed"],
    });
  });

  it.each([
    ["数据格式错误：AI_HISTORY_LATER_CHANGE", "ai_history_undo_later"],
    ["数据格式错误：AI_HISTORY_CONFLICT", "ai_history_conflict"],
    ["AI_HISTORY_NOT_FOUND", "ai_history_not_found"],
    ["AI_HISTORY_INVALID", "ai_history_invalid"],
    ["AI_HISTORY_SELECTION_TOO_LARGE", "ai_history_selection_limit"],
    ["SQLite 错误：database is locked", "ai_history_failed"],
  ])("error %s", (error, key) => {
    expect(historyErrorKey(error)).toBe(key);
  });
});

describe("cleanup review pages", () => {
  it.each([
    // offset, items left on the page, total after the keep, offset shown next
    [40, 0, 40, 20], // the only item of page 3 of 41 kept: page 2
    [20, 3, 23, 20], // items left: the page stays
    [0, 0, 0, 0], // the last suggestion kept
  ])("keep at %i leaving %i of %i", (offset, shown, total, next) => {
    expect(cleanupPageAfterKeep(offset, shown, total)).toBe(next);
  });

  it("the last page of a total", () => {
    expect([0, 1, 20, 21, 41].map(lastCleanupPage)).toEqual([0, 0, 0, 20, 40]);
  });

  it.each([
    ["数据格式错误：AI_CLEANUP_CONTENT_CHANGED", "ai_cleanup_changed_error"],
    ["数据格式错误：AI_CLEANUP_NOT_FOUND", "ai_cleanup_preview_gone"],
    ["SQLite 错误：disk I/O error", "ai_cleanup_save_failed"],
  ])("keep error %s", (error, key) => {
    expect(cleanupKeepErrorKey(error)).toBe(key);
  });
});

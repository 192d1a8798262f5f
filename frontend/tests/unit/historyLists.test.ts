// The per-kind history lists' rules: reload paging that keeps the loaded rows, repeated cursors,
// write answers applied in place under the filters, row summaries, and deletion outcomes over a
// scripted back end (pasted items one by one, one of them failing).
import { beforeEach, describe, expect, it } from "vitest";
import { connectIpc } from "../../src/ipc";
import { ScriptedBackEnd } from "./scriptedBackEnd";
import { applyWriteAnswer, compareImageItems, hasActiveFilter, clearedFilters, NO_FILTERS, readPages, reloadTarget, reuseUnchanged, type ImageHistoryItem, type Page } from "../../src/record-lists/historyPaging";
import { checkScopeSummary } from "../../src/features/history/api";
import { deleteRecords, deletionMessage, DeletionBusyError } from "../../src/features/history/deletion";
import { imageSummary, lineCount } from "../../src/records";

const rows = (from: number, count: number): ImageHistoryItem[] =>
  Array.from({ length: count }, (_, i) => ({ id: `r${from + i}`, sortKey: 10_000 - (from + i), timestamp: 1 }));

/** A back end of `total` rows paged by numeric cursors. */
function pagedStore(total: number) {
  const calls: Array<{ cursor: string | null; limit: number }> = [];
  const read = async (cursor: string | null, limit: number): Promise<Page<ImageHistoryItem>> => {
    calls.push({ cursor, limit });
    const start = cursor ? Number(cursor) : 0;
    const items = rows(start, Math.max(0, Math.min(limit, total - start)));
    const next = start + items.length < total ? String(start + items.length) : null;
    return { items, nextCursor: next, total };
  };
  return { read, calls };
}

describe("reload paging", () => {
  it("a reload after 250 loaded rows reads three pages and holds the 250 rows again", async () => {
    const store = pagedStore(1000);
    const page = await readPages(store.read, reloadTarget(250, 0, false));
    expect(store.calls).toEqual([
      { cursor: null, limit: 100 },
      { cursor: "100", limit: 100 },
      { cursor: "200", limit: 50 },
    ]);
    expect(page.items).toHaveLength(250);
    expect(new Set(page.items.map((i) => i.id)).size).toBe(page.items.length);
    expect(page.nextCursor).toBe("250");
  });

  it("reloads after one write each keep the list at its rows plus the new ones", async () => {
    const store = pagedStore(100_000);
    let loaded = 100;
    for (let write = 0; write < 5; write++) loaded = (await readPages(store.read, reloadTarget(loaded, 1, false))).items.length;
    expect(loaded).toBe(105);
  });

  it.each([
    // loaded, added in the background, load-more running -> rows to reach
    [0, 0, false, 100],
    [40, 0, false, 100],
    [250, 0, false, 250],
    [250, 7, false, 257],
    [250, 0, true, 350],
  ])("target for %i loaded, %i added, load-more %s is %i", (loaded, added, more, target) => {
    expect(reloadTarget(loaded, added, more)).toBe(target);
  });

  it("stops at the end of the list and at an empty page", async () => {
    const short = pagedStore(130);
    const all = await readPages(short.read, 500);
    expect(all.items).toHaveLength(130);
    expect(all.nextCursor).toBeNull();
    expect(short.calls).toHaveLength(2);

    let n = 0;
    const emptySecond = await readPages(async () => (n++ === 0 ? { items: rows(0, 100), nextCursor: "x", total: 500 } : { items: [], nextCursor: "y", total: 500 }), 300);
    expect(emptySecond.items).toHaveLength(100);
    expect(emptySecond.nextCursor).toBeNull();
    expect(n).toBe(2);
  });

  it("a page whose cursor repeats an earlier cursor ends paging, rows merged by id", async () => {
    const cursors = ["a", "b", "a"];
    let n = 0;
    const page = await readPages(async () => {
      const i = n++;
      // The third page repeats rows of the second: merged, not duplicated.
      return { items: rows(i === 2 ? 100 : i * 100, 100), nextCursor: cursors[i], total: 900 };
    }, 900);
    expect(n).toBe(3);
    expect(page.items).toHaveLength(200);
    expect(page.nextCursor).toBeNull();
  });

  it("a reload keeps the shown object of every unchanged row, in the fresh order, and takes the changed ones", () => {
    const shown = [
      { id: "b", text: "two" },
      { id: "c", text: "three" },
    ];
    const fresh = [
      { id: "a", text: "new" },
      { id: "b", text: "two" },
      { id: "c", text: "three, edited" },
    ];
    const kept = reuseUnchanged(shown, fresh);
    expect(kept.map((row) => row.text)).toEqual(["new", "two", "three, edited"]);
    expect(kept[0]).toBe(fresh[0]);
    expect(kept[1]).toBe(shown[0]);
    expect(kept[2]).toBe(fresh[2]);
  });
});

describe("write answers applied in place", () => {
  const base: ImageHistoryItem[] = [
    { id: "pinned", sortKey: 1, pinned: true, pinPosition: 0, tagIds: ["t1"] },
    { id: "b", sortKey: 30, tagIds: ["t1"] },
    { id: "c", sortKey: 20, tagIds: ["t1", "t2"] },
  ];

  it("a record upserted with tags that no longer match the tag filter leaves the list", () => {
    const f = { ...NO_FILTERS, tagIds: ["t2"] };
    const out = applyWriteAnswer(base.slice(2), { upserted: [{ id: "c", sortKey: 20, tagIds: ["t1"] }], removedIds: [] }, f);
    expect(out.items).toEqual([]);
    expect(out.totalDelta).toBe(-1);
  });

  it.each([
    ["archived while the archive is not included", { archiveMonth: "2026-01" }, NO_FILTERS],
    ["unfavorited in a favorites-only list", { favoritedAt: null }, { ...NO_FILTERS, onlyFavorites: true }],
    ["text no longer matching the search", { result: "other words" }, { ...NO_FILTERS, search: " Needle " }],
  ])("an upserted record leaves when %s", (_name, change, f) => {
    const start: ImageHistoryItem[] = [{ id: "x", sortKey: 5, favoritedAt: 1, result: "a needle here" }];
    expect(applyWriteAnswer(start, { upserted: [{ ...start[0], ...change }] }, f).items).toEqual([]);
    // The same record unchanged stays.
    expect(applyWriteAnswer(start, { upserted: [start[0]] }, f).items.map((i) => i.id)).toEqual(["x"]);
  });

  it("new records join at their place after the pinned rows, removed ones leave", () => {
    const out = applyWriteAnswer(base, { upserted: [{ id: "new", sortKey: 25, tagIds: [] }, { id: "top", sortKey: 99 }], removedIds: ["b", "unknown"] }, NO_FILTERS);
    expect(out.items.map((i) => i.id)).toEqual(["pinned", "top", "new", "c"]);
    expect(out.totalDelta).toBe(1);
    expect(out.orderChanged).toBe(true);
  });

  it("a changed text replaces the row where it is; removed rows shown elsewhere are re-read", () => {
    const out = applyWriteAnswer(base, { upserted: { id: "c", sortKey: 20, result: "revised", tagIds: ["t1"] }, removedIds: ["b"] }, NO_FILTERS, (id) => id === "b");
    expect(out.items.map((i) => [i.id, i.result])).toEqual([["pinned", undefined], ["c", "revised"]]);
    expect(out.reread).toEqual(["b"]);
  });

  it("order: pinned by position, then sort key, restore time or creation time, newest first", () => {
    const list: ImageHistoryItem[] = [
      { id: "old", timestamp: 100 },
      { id: "restored", restoredAt: 500, timestamp: 50 },
      { id: "p2", pinned: true, pinPosition: 2 },
      { id: "p1", pinned: true, pinPosition: 1 },
      { id: "keyed", sortKey: 300, timestamp: 1 },
    ];
    expect([...list].sort(compareImageItems).map((i) => i.id)).toEqual(["p1", "p2", "restored", "keyed", "old"]);
  });
});

describe("row texts and filters", () => {
  it.each([
    [{ result: "" }, { kind: "pending" }],
    [{ result: "  " }, { kind: "pending" }],
    [{ result: "", ocrStatus: "no_text" }, { kind: "no_text" }],
    [{ result: "# Title\n\n**bold** and ![alt text](x.png) [link](http://a)" }, { kind: "text", text: "Title  bold and  link" }],
    [{ result: "| a | b |\n|---|---|\n| 1 | 2 |" }, { kind: "text" }],
  ])("summary of %j", (record, expected) => {
    const got = imageSummary(record);
    expect(got.kind).toBe(expected.kind);
    if ("text" in expected) expect((got as { text: string }).text).toBe(expected.text);
    if (got.kind === "text") expect(got.text).not.toMatch(/\n|alt text/);
  });

  it("counts non-empty lines", () => {
    expect(lineCount("a\n\nb\r\nc\n")).toBe(3);
    expect(lineCount(undefined)).toBe(0);
  });

  it("clearing resets search, tags, favorites and groups but keeps the archive switch", () => {
    const f = { search: "x", tagIds: ["t"], includeArchived: true, onlyFavorites: true, groupsOnly: true };
    expect(hasActiveFilter(f)).toBe(true);
    expect(clearedFilters(f)).toEqual({ ...NO_FILTERS, includeArchived: true });
    expect(hasActiveFilter({ ...NO_FILTERS, search: "   ", includeArchived: true })).toBe(false);
  });

  it("a scope summary failing its checks is ignored", () => {
    const good = { archiveCount: 2, activeFavorites: true, archivedFavorites: false };
    expect(checkScopeSummary({ ocr: good, paste: good, path_ref: good })?.ocr.archiveCount).toBe(2);
    expect(checkScopeSummary({ ocr: { ...good, archiveCount: -1 }, paste: good, path_ref: good })).toBeNull();
    expect(checkScopeSummary({ ocr: good, paste: good })).toBeNull();
    expect(checkScopeSummary({ ocr: { ...good, activeFavorites: "yes" }, paste: good, path_ref: good })).toBeNull();
  });
});


describe("deleting from the per-kind lists", () => {
  let backEnd: ScriptedBackEnd;
  beforeEach(() => {
    backEnd = new ScriptedBackEnd();
    connectIpc(backEnd);
  });

  it("deleting 3 pasted items of which one fails keeps that one and reports 2 and 1", async () => {
    backEnd.handlers.delete_paste_snippet = (args) => {
      if (args.path === "/p/2") throw "file is busy";
      return null;
    };
    const outcome = await deleteRecords("paste", [{ id: "a", path: "/p/1" }, { id: "b", path: "/p/2" }, { id: "c", path: "/p/3" }], false);
    expect(outcome).toEqual({ removedIds: ["a", "c"], failedIds: ["b"], firstError: "file is busy" });
    expect(backEnd.calls.map((c) => c.args.path)).toEqual(["/p/1", "/p/2", "/p/3"]);
    expect(deletionMessage(outcome, false)).toEqual({ kind: "error", key: "history_delete_partial", args: [2, 1], detail: "file is busy" });
  });

  it.each([
    [{ removedIds: [], failedIds: ["a"], firstError: "boom" }, false, { kind: "error", key: "history_delete_none_deleted", args: [], detail: "boom" }],
    [{ removedIds: ["a", "b"], failedIds: [], firstError: null }, false, { kind: "success", key: "history_deleted_n", args: [2], detail: "" }],
    [{ removedIds: ["a"], failedIds: [], firstError: null }, true, null],
  ])("message of %j (files %s)", (outcome, files, expected) => {
    expect(deletionMessage(outcome, files)).toEqual(expected);
  });

  it("with files the records go in one request; file references otherwise one by one without their backup", async () => {
    const answer = { removedIds: ["x"], deletedFiles: 1, keptFiles: 2, fileErrors: ["locked"], error: "second failed" };
    backEnd.handlers.delete_records_with_files = () => answer;
    const withFiles = await deleteRecords("path_ref", [{ id: "x" }, { id: "y" }], true);
    expect(backEnd.calls[0]).toEqual({ cmd: "delete_records_with_files", args: { kind: "path", ids: ["x", "y"] } });
    // The file counts and errors reach the caller for the same report the combined list shows.
    expect(withFiles).toEqual({ removedIds: ["x"], failedIds: ["y"], firstError: "second failed", files: answer });

    backEnd.handlers.delete_path_reference = () => null;
    await deleteRecords("path_ref", [{ id: "z" }], false);
    expect(backEnd.calls.at(-1)).toEqual({ cmd: "delete_path_reference", args: { id: "z", deleteBackup: false } });
  });

  it("records already being deleted are refused", async () => {
    let release: () => void = () => {};
    backEnd.handlers.delete_history_records = () => new Promise((resolve) => (release = () => resolve({ removedIds: ["a"] })));
    const first = deleteRecords("ocr", [{ id: "a" }], false);
    await expect(deleteRecords("ocr", [{ id: "a" }, { id: "b" }], false)).rejects.toBeInstanceOf(DeletionBusyError);
    await new Promise((r) => setTimeout(r, 0));
    release();
    expect((await first).removedIds).toEqual(["a"]);
    // Free again once the first deletion ended.
    backEnd.handlers.delete_history_records = () => ({ removedIds: ["a"] });
    await expect(deleteRecords("ocr", [{ id: "a" }], false)).resolves.toMatchObject({ removedIds: ["a"] });
  });
});

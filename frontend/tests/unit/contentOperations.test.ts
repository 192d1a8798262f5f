// Content operations over a scripted back end: references, labels and display paths, the
// first-page cache, the reviewed write's rounds, undo timing, pin restoring, copy and delete reports.
import { beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, recordingWindow, ScriptedBackEnd } from "./scriptedBackEnd";
import { ContentPageCache } from "../../src/record-lists/pageCache";
import { translator } from "../../src/i18n/catalogue";
import { collectCopy, deleteHistoryRecords, deleteReport, groupMutationTargets, readFavoriteChanges, restoredPinOrder, reviewedWrite, setScopeArchive, setScopeFavorite, setScopePins, validConflicts, changeTargets, displayPath, recordFilePath, recordLabel, referenceKey, sameReference, typeLabel, type ContentItem, UndoGate } from "../../src/records";

const t = translator("en_US");
let backEnd: ScriptedBackEnd;
let events: Array<{ type: string; detail: unknown }> = [];

beforeEach(() => {
  backEnd = connectScriptedBackEnd();
  events = recordingWindow();
});

const item = (kind: ContentItem["reference"]["kind"], record: ContentItem["record"], id = "1"): ContentItem => ({ reference: { kind, id }, record });

describe("content references and labels", () => {
  it("keys references by the JSON of [kind, id] and compares both fields", () => {
    expect(referenceKey({ kind: "path_ref", id: "a\"b" })).toBe('["path_ref","a\\"b"]');
    expect(sameReference({ kind: "ocr", id: "1" }, { kind: "paste", id: "1" })).toBe(false);
    expect(sameReference({ kind: "ocr", id: "1" }, { kind: "ocr", id: "1" })).toBe(true);
  });

  it.each([
    ["pasted text collapses white space", item("paste", { kind: "text", preview: "  a \n\t b  " }), "a b"],
    ["pasted text cut to 100 characters", item("paste", { kind: "text", preview: "x".repeat(150) }), "x".repeat(100)],
    ["file name first", item("path_ref", { filename: "report.pdf", result: "ignored" }), "report.pdf"],
    ["recognised text next", item("ocr", { result: "hello\n\nworld" }), "hello world"],
    ["image path last", item("ocr", { result: " ", imagePath: "/data/img/shot-1.png" }), "shot-1.png"],
    ["nothing names it", item("ocr", {}), "—"],
  ])("label: %s", (_name, given, expected) => {
    expect(recordLabel(given)).toBe(expected);
  });

  it("names the type and the file of each kind", () => {
    expect(typeLabel(item("path_ref", {}))).toBe("content_type_file");
    expect(typeLabel(item("paste", { kind: "image" }))).toBe("content_type_image");
    expect(typeLabel(item("paste", { kind: "text" }))).toBe("content_type_text");
    expect(recordFilePath(item("path_ref", { original_path: "/o", backup_path: "/b" }))).toBe("/o");
    expect(recordFilePath(item("path_ref", { original_path: "/o", backup_path: "/b", lanSyncReceived: true }))).toBe("/b");
    expect(recordFilePath(item("path_ref", { original_path: "/o", backup_path: null, lanTransferReceived: true }))).toBe("/o");
  });

  it.each([
    ["\\\\?\\C:\\a/b.png", "C:\\a\\b.png"],
    ["\\\\?\\UNC\\server\\share/x", "\\\\server\\share\\x"],
    ["\\\\?\\Volume{1}\\a/b", "\\\\?\\Volume{1}\\a/b"],
    ["C:/a/b", "C:\\a\\b"],
    ["//server/share/a", "\\\\server\\share\\a"],
    ["/home/u/a/b.txt", "/home/u/a/b.txt"],
  ])("display path of %s", (given, expected) => {
    expect(displayPath(given)).toBe(expected);
  });

  it("builds one change target per kind in the order ocr, paste, path_ref", () => {
    const targets = changeTargets(
      [
        { kind: "path_ref", id: "p" },
        { kind: "ocr", id: "o1" },
        { kind: "ocr", id: "o1" },
        { kind: "ocr", id: "o2" },
      ],
      ["favorite"],
      { favorite: true },
    );
    expect(targets).toEqual([
      { kind: "ocr", recordIds: ["o1", "o2"], fields: ["favorite"], favorite: true },
      { kind: "path_ref", recordIds: ["p"], fields: ["favorite"], favorite: true },
    ]);
  });

  it("touches the old and new members when adding to a group", () => {
    const group = { members: [{ kind: "ocr" as const, id: "a" }] };
    const targets = groupMutationTargets({ action: "add", groupId: "g", revision: "r", members: [{ kind: "paste", id: "b" }] }, group);
    expect(targets.map((x) => [x.kind, x.recordIds, x.fields])).toEqual([
      ["ocr", ["a"], ["group"]],
      ["paste", ["b"], ["group"]],
    ]);
  });
});

describe("ContentPageCache", () => {
  let revision = "0:0";
  let now = 1000;
  const make = () => new ContentPageCache<unknown>(() => revision, () => now);
  beforeEach(() => {
    revision = "0:0";
    now = 1000;
  });

  it("keeps 8 entries, evicting the least recently used", () => {
    const cache = make();
    for (let i = 0; i < 8; i++) cache.set(`k${i}`, { i }, revision);
    expect(cache.get("k0")).toEqual({ i: 0 });
    cache.set("k8", { i: 8 }, revision);
    expect(cache.size).toBe(8);
    expect(cache.get("k1")).toBeUndefined();
    expect(cache.get("k0")).toEqual({ i: 0 });
  });

  it("refuses values over 2 MiB and evicts until the bytes fit", () => {
    const cache = make();
    expect(cache.set("huge", "x".repeat(1_048_576), revision)).toBe(false);
    expect(cache.set("a", "x".repeat(600_000), revision)).toBe(true);
    expect(cache.set("b", "x".repeat(600_000), revision)).toBe(true);
    expect(cache.get("a")).toBeUndefined();
    expect(cache.get("b")).toBeDefined();
  });

  it("expires entries after 30 s", () => {
    const cache = make();
    cache.set("k", 1, revision);
    now += 30_000;
    expect(cache.get("k")).toBe(1);
    now += 1;
    expect(cache.get("k")).toBeUndefined();
    expect(cache.size).toBe(0);
  });

  it("clears on a revision change (content or focus) and drops writes read under an old one", () => {
    const cache = make();
    cache.set("k", 1, revision);
    const before = cache.revisionText();
    revision = "0:1"; // the window gained focus
    expect(cache.get("k")).toBeUndefined();
    expect(cache.set("k", 2, before)).toBe(false);
    expect(cache.get("k")).toBeUndefined();
    expect(cache.set("k", 3, revision)).toBe(true);
  });
});

describe("reviewed write", () => {
  const targets = [{ kind: "ocr" as const, recordIds: ["1"], fields: ["record" as const] }];
  const conflicts = { count: 1, changes: [{ id: "c1", label: "x", field: "record" }] };

  it("sends once with an empty approval when nothing needs review", async () => {
    backEnd.handlers.delete_history_records = () => ({ removedIds: ["1"] });
    await reviewedWrite(deleteHistoryRecords, { ids: ["1"] }, targets, t);
    expect(backEnd.calls).toEqual([{ cmd: "delete_history_records", args: { ids: ["1"], aiReview: { changeIds: [] } } }]);
  });

  it("asks, then sends the distinct conflict ids; a third refusal is passed on", async () => {
    backEnd.handlers.delete_history_records = () => {
      throw "AI_REVIEW_REQUIRED";
    };
    backEnd.handlers.get_ai_edit_conflicts = () => ({ count: 2, changes: [conflicts.changes[0], conflicts.changes[0]] });
    let asked = 0;
    await expect(
      reviewedWrite(deleteHistoryRecords, { ids: ["1"] }, targets, t, { confirm: async () => (++asked, true) }),
    ).rejects.toBe("AI_REVIEW_REQUIRED");
    expect(asked).toBe(3);
    const sends = backEnd.named("delete_history_records");
    expect(sends).toHaveLength(4);
    expect(sends[1].args.aiReview).toEqual({ changeIds: ["c1"] });
  });

  it("cancelling the dialog writes nothing more and fails with the cancellation", async () => {
    let first = true;
    backEnd.handlers.delete_history_records = () => {
      if (first) {
        first = false;
        throw "AI_REVIEW_REQUIRED";
      }
      return {};
    };
    backEnd.handlers.get_ai_edit_conflicts = () => conflicts;
    await expect(reviewedWrite(deleteHistoryRecords, { ids: ["1"] }, targets, t, { confirm: async () => false })).rejects.toThrow(
      "AI_EDIT_CANCELLED",
    );
    expect(backEnd.named("delete_history_records")).toHaveLength(1);
  });

  it("a conflict list whose count differs from its changes fails the check", async () => {
    backEnd.handlers.delete_history_records = () => {
      throw "AI_REVIEW_REQUIRED";
    };
    backEnd.handlers.get_ai_edit_conflicts = () => ({ count: 2, changes: conflicts.changes });
    await expect(reviewedWrite(deleteHistoryRecords, { ids: ["1"] }, targets, t)).rejects.toThrow("Unable to check AI changes. Try saving again.");
    expect(validConflicts({ count: 0, changes: [] })).toBe(true);
    expect(validConflicts({ count: 1.5, changes: [] })).toBe(false);
    expect(validConflicts({ count: 1, changes: [{ id: "", label: "", field: "" }] })).toBe(false);
  });

  it("passes other errors through at once", async () => {
    backEnd.handlers.delete_history_records = () => {
      throw "disk full";
    };
    await expect(reviewedWrite(deleteHistoryRecords, { ids: ["1"] }, targets, t)).rejects.toBe("disk full");
    expect(backEnd.named("get_ai_edit_conflicts")).toHaveLength(0);
  });
});

describe("undo toasts and pins", () => {
  it("accepts an undo within 8,000 ms, longer while the pointer rests on it, one at a time, and re-arms after a failure", () => {
    const gate = new UndoGate(0);
    expect(new UndoGate(0).begin(8100)).toBe(false);
    expect(new UndoGate(0).begin(2000)).toBe(true);
    expect(gate.begin(8000)).toBe(true);
    expect(gate.begin(8000)).toBe(false);
    gate.failed(9000);
    expect(gate.begin(16900)).toBe(true);
    const held = new UndoGate(0);
    held.hold(7000);
    expect(held.begin(30000)).toBe(true);
    const rested = new UndoGate(0);
    rested.hold(5000);
    rested.release(25000);
    expect(rested.begin(27900)).toBe(true);
    expect(new UndoGate(0).begin(8001)).toBe(false);
  });

  it.each([
    ["after its nearest earlier neighbour", ["a", "c"], ["a", "b", "c"], ["b"], ["a", "b", "c"]],
    ["before the nearest later one", ["c"], ["a", "b", "c"], ["a", "b"], ["a", "b", "c"]],
    ["at its old index when no neighbour is pinned", ["x", "y"], ["a"], ["a"], ["a", "x", "y"]],
    ["only ids asked for", ["c"], ["a", "b", "c"], ["b"], ["b", "c"]],
  ])("restores a pin %s", (_name, current, earlierIds, ids, expected) => {
    const earlier = earlierIds.map((id, position) => ({ id, position }));
    expect(restoredPinOrder(current, earlier, ids)).toEqual(expected);
  });

  it("unpinning two kinds where one fails unpins the other and reports the failure", async () => {
    backEnd.handlers.unpin_history_records = (args) => {
      if (args.kind === "paste") throw "pins locked";
      return { recordIds: args.recordIds, previousPins: [] };
    };
    const shown: string[] = [];
    const { message } = await import("antd");
    const open = message.open;
    message.open = ((config: { content: unknown }) => {
      shown.push(JSON.stringify(config.content, (key, value) => (key === "_owner" || key === "_store" ? undefined : value)));
      return Promise.resolve(true) as never;
    }) as typeof message.open;
    try {
      await setScopePins(
        [
          { kind: "ocr", id: "1" },
          { kind: "paste", id: "2" },
          { kind: "ocr", id: "3" },
        ],
        "history",
        false,
        t,
      );
    } finally {
      message.open = open;
    }
    expect(backEnd.named("unpin_history_records").map((c) => c.args)).toEqual([
      { kind: "ocr", recordIds: ["1", "3"] },
      { kind: "paste", recordIds: ["2"] },
    ]);
    expect(shown.join("")).toContain("Unpinned 2 items. Some records were not completed: pins locked");
    expect(events.filter((e) => e.type === "tessmark:record-pins-changed").map((e) => e.detail)).toEqual([{ kind: "ocr", scope: "history" }]);
  });

  it("a failure of every kind is raised with the errors joined", async () => {
    backEnd.handlers.set_record_selection_pins = (args) => {
      throw `no ${args.kind}`;
    };
    await expect(
      setScopePins([{ kind: "ocr", id: "1" }, { kind: "path_ref", id: "2" }], "favorites", true, t),
    ).rejects.toThrow("no ocr · no path_ref");
  });
});

describe("copy and delete reports", () => {
  const texts: Record<string, string> = { "/s/1.txt": "first", "/s/2.txt": "second" };
  const read = async (path: string) => texts[path];
  const paste = (id: string, path: string) => item("paste", { kind: "text", path }, id);

  it("copies texts joined by blank lines, paths by line feeds, and nothing for files in text mode", async () => {
    const image = item("ocr", { imagePath: "/img/a.png", result: "seen" }, "o");
    const file = item("path_ref", { original_path: "/f/x.pdf" }, "p");
    expect(await collectCopy([paste("1", "/s/1.txt"), paste("2", "/s/2.txt")], "text", read)).toEqual({ text: "first\n\nsecond", count: 2 });
    expect(await collectCopy([image, file], "paths", read)).toEqual({ text: "/img/a.png\n/f/x.pdf", count: 2 });
    expect(await collectCopy([file], "text", read)).toBeNull();
    expect(await collectCopy([paste("1", "/s/1.txt"), image, file], "mixed", read)).toEqual({ text: "first\n\n/img/a.png\n/f/x.pdf", count: 3 });
  });

  it.each([
    ["changed files", { removedIds: ["1", "2"], fileErrors: ["a changed"], fileErrorCodes: ["ASSET_FILE_IDENTITY_CHANGED"] }, "Deleted 2 records. Some files changed since they were recorded and were kept.", true],
    ["other file errors", { removedIds: ["1"], fileErrors: ["a changed", "busy"], fileErrorCodes: ["ASSET_FILE_IDENTITY_CHANGED", null] }, "Deleted 1 record. Some files could not be cleaned up and remain on disk.", true],
    ["a file error without its code", { removedIds: ["1"], fileErrors: ["与入队身份不一致"] }, "Deleted 1 record. Some files could not be cleaned up and remain on disk.", true],
    ["kept files", { removedIds: ["1"], deletedFiles: 1, keptFiles: 2 }, "Deleted 1 record and 1 file; 2 shared or explicitly kept files were kept", false],
    ["all gone", { removedIds: ["1"], deletedFiles: ["/a"], keptFiles: [] }, "Deleted 1 record and 1 file", false],
  ])("delete report: %s", (_name, answer, text, warning) => {
    expect(deleteReport(answer, t)).toEqual({ text, warning });
  });
});

describe("deferred deletion", () => {
  class FakeTimers {
    now = 0;
    private next = 1;
    pending = new Map<number, { at: number; run: () => void }>();
    set = (run: () => void, ms: number) => {
      const id = this.next++;
      this.pending.set(id, { at: this.now + ms, run });
      return id;
    };
    clear = (handle: unknown) => void this.pending.delete(handle as number);
    advance(ms: number) {
      this.now += ms;
      for (const [id, timer] of [...this.pending]) {
        if (timer.at > this.now) continue;
        this.pending.delete(id);
        timer.run();
      }
    }
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("runs after 5 s, can be cancelled before, and never schedules a record twice", async () => {
    const { DeferredDeletions } = await import("../../src/features/content-browser/deferredDeletion");
    const timers = new FakeTimers();
    const errors: string[] = [];
    const deletions = new DeferredDeletions((text) => errors.push(text), timers);
    backEnd.handlers.delete_paste_snippet = () => null;
    backEnd.handlers.delete_path_reference = () => {
      throw "path gone";
    };
    const deleted: string[] = [];
    deletions.onDeleted((reference) => deleted.push(reference.id));

    expect(deletions.schedule({ kind: "paste", id: "p1", path: "/s/p1.txt" })).toBe(true);
    expect(deletions.schedule({ kind: "paste", id: "p1", path: "/s/p1.txt" })).toBe(false);
    timers.advance(4999);
    expect(backEnd.named("delete_paste_snippet")).toHaveLength(0);
    timers.advance(1);
    await settle();
    expect(backEnd.named("delete_paste_snippet").map((c) => c.args)).toEqual([{ path: "/s/p1.txt" }]);
    expect(deleted).toEqual(["p1"]);
    expect(events.some((e) => e.type === "tessmark:content-changed")).toBe(true);

    deletions.schedule({ kind: "paste", id: "p2", path: "/s/p2.txt" });
    expect(deletions.cancel({ kind: "paste", id: "p2" })).toBe(true);
    timers.advance(10_000);
    await settle();
    expect(backEnd.named("delete_paste_snippet")).toHaveLength(1);

    deletions.schedule({ kind: "path_ref", id: "f1" }, true);
    await settle();
    expect(backEnd.named("delete_path_reference").map((c) => c.args)).toEqual([{ id: "f1", deleteBackup: false }]);
    expect(errors).toEqual(["path gone"]);
    expect(deletions.pending({ kind: "path_ref", id: "f1" })).toBe(false);
  });
});

// Answers in the shapes the back end gives (set_content_favorite, set_content_archive,
// set_record_selection_pins, unpin_history_records), and the undo each toast offers.
describe("operations over the back end's answers", () => {
  type Opened = { type?: string; content: unknown };
  const undoOf = (content: unknown): (() => void) | null => {
    const node = content as { props?: { className?: string; onClick?: () => void; children?: unknown } } | null;
    if (!node || typeof node !== "object") return null;
    if (node.props?.className === "content-undo-action" && node.props.onClick) return node.props.onClick;
    const children = node.props?.children;
    for (const child of Array.isArray(children) ? children : [children]) {
      const found = undoOf(child);
      if (found) return found;
    }
    return null;
  };
  const textOf = (content: unknown): string => {
    if (typeof content === "string" || typeof content === "number") return String(content);
    const children = (content as { props?: { children?: unknown } } | null)?.props?.children;
    return (Array.isArray(children) ? children : [children]).map(textOf).join("");
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  async function withMessages(run: (opened: Opened[]) => Promise<void>) {
    const { message } = await import("antd");
    const { open, destroy } = message;
    const opened: Opened[] = [];
    message.open = ((config: Opened) => {
      opened.push(config);
      return Promise.resolve(true) as never;
    }) as typeof message.open;
    message.destroy = () => undefined;
    try {
      await run(opened);
    } finally {
      message.open = open;
      message.destroy = destroy;
    }
  }

  const favoriteAnswer = (favoritedAt: number | null) => [
    { kind: "ocr", recordIds: ["o1"], pins: [{ id: "o1", position: 2 }, { id: "o9", position: 1 }], times: [["o1", favoritedAt]] },
    { kind: "path_ref", recordIds: ["p1", "p2"], pins: [], times: [["p1", favoritedAt], ["p2", favoritedAt]] },
  ];

  it.each<[string, unknown, Array<[string, string[], string[]]>]>([
    ["the list the back end sends", favoriteAnswer(null), [["ocr", ["o1"], ["o9", "o1"]], ["path_ref", ["p1", "p2"], []]]],
    ["an object keyed by kind", { ocr: { recordIds: ["o1"], pins: [] } }, []],
    ["entries of unknown kinds or without ids", [{ kind: "note", recordIds: ["x"] }, { kind: "paste" }, null], []],
    ["no answer", null, []],
  ])("reads a favorite answer: %s", (_name, answer, expected) => {
    expect(readFavoriteChanges(answer).map((c) => [c.kind, c.recordIds, c.pins.map((p) => p.id)])).toEqual(expected);
  });

  it("removing favorites offers an undo that sends the first answer back and restores the favorites pins", async () => {
    const first = favoriteAnswer(null);
    backEnd.handlers.set_content_favorite = (args) => (args.favorite ? favoriteAnswer(1_700_000_000_000) : first);
    let favoritePins: Array<{ id: string; position: number }> = [{ id: "o9", position: 1 }];
    backEnd.handlers.query_record_pins = (args) => (args.kind === "ocr" ? favoritePins : []);
    backEnd.handlers.set_record_pin = (args) => {
      favoritePins = [...favoritePins, { id: String(args.recordId), position: 0 }];
      return favoritePins;
    };
    backEnd.handlers.reorder_record_pins = (args) => (favoritePins = (args.recordIds as string[]).map((id, position) => ({ id, position })));
    const refs = [
      { kind: "ocr" as const, id: "o1" },
      { kind: "path_ref" as const, id: "p1" },
      { kind: "path_ref" as const, id: "p2" },
    ];
    await withMessages(async (opened) => {
      await setScopeFavorite(refs, false, t);
      const toast = opened.find((o) => undoOf(o.content));
      expect(textOf(toast?.content)).toContain("Removed 3 items from favorites");
      const changed = events.find((e) => e.type === "tessmark:content-changed")?.detail as { kinds: string[] };
      expect(changed.kinds).toEqual(["ocr", "path_ref"]);
      undoOf(toast!.content)!();
      await settle();
      await settle();
      expect(opened.filter((o) => o.type === "error")).toEqual([]);
    });
    const sent = backEnd.named("set_content_favorite");
    expect(sent.map((c) => c.args.favorite)).toEqual([false, true]);
    expect(sent[1].args.undo).toEqual(first);
    expect(backEnd.named("set_record_pin").map((c) => [c.args.kind, c.args.scope, c.args.recordId])).toEqual([["ocr", "favorites", "o1"]]);
    expect(favoritePins.map((p) => p.id)).toEqual(["o9", "o1"]);
  });

  it("undoing a pin in the history unpins through the retention rule", async () => {
    backEnd.handlers.set_record_selection_pins = (args) => {
      if (args.scope === "history" && !args.pinned) throw "历史取消置顶须同时应用保留规则";
      return { pins: [{ id: "1", position: 0 }], previousPins: [], recordIds: args.recordIds };
    };
    backEnd.handlers.unpin_history_records = (args) => ({ pins: [], previousPins: [], recordIds: args.recordIds, undoToken: null, archivedCount: 0 });
    await withMessages(async (opened) => {
      await setScopePins([{ kind: "ocr", id: "1" }], "history", true, t);
      undoOf(opened.find((o) => undoOf(o.content))!.content)!();
      await settle();
      expect(opened.filter((o) => o.type === "error")).toEqual([]);
    });
    expect(backEnd.named("unpin_history_records").map((c) => c.args)).toEqual([{ kind: "ocr", recordIds: ["1"] }]);
  });

  it("archiving shows the counts, offers the undo token and tells of deferred restores", async () => {
    backEnd.handlers.set_content_archive = (args) => ({
      changed: args.references,
      autoArchived: [{ kind: "ocr", id: "old" }],
      deferred: args.archived ? [] : [{ kind: "paste", count: 12, limit: 10 }],
      undoToken: args.archived ? "tok-1" : null,
    });
    backEnd.handlers.undo_content_archive = () => null;
    await withMessages(async (opened) => {
      await setScopeArchive([{ kind: "paste", id: "p" }], true, t);
      const toast = opened.find((o) => undoOf(o.content))!;
      expect(textOf(toast.content)).toContain("Archived 1 record; 1 older record was archived automatically");
      undoOf(toast.content)!();
      await settle();
      expect(backEnd.named("undo_content_archive").map((c) => c.args)).toEqual([{ undoToken: "tok-1" }]);
      opened.length = 0;
      await setScopeArchive([{ kind: "paste", id: "p" }], false, t);
      expect(opened.map((o) => textOf(o.content))).toEqual([
        "Restored 1 record; 1 older record was archived automatically",
        t("content_restore_deferred"),
      ]);
    });
  });
});

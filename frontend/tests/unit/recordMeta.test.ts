// Shared record pieces: image input and output rules, the record menu's assembly, help texts and
// notices, and putting earlier pins back after an undo (over a scripted back end).
import { beforeEach, describe, expect, it } from "vitest";
import { connectScriptedBackEnd, recordingWindow, ScriptedBackEnd } from "./scriptedBackEnd";
import {
  classifyClipboardImageError,
  decodeImageInput,
  imageMimeType,
  readClipboardImage,
  segmentPlan,
} from "../../src/recognition/imageIo";
import {
  assembleRecordMenu,
  claimOpenMenu,
  collapseDividers,
  noteItems,
  offersExclusionToggle,
  sourceItems,
  withoutKeys,
  type MenuItem,
  type SourceAnswer,
} from "../../src/record-lists/recordMenu";
import { helpLines } from "../../src/feedback/helpText";
import { noticeRole } from "../../src/feedback/InlineNotice";
import { cleanedIdsOfKind } from "../../src/feedback/dataSettings";
import type { Translator } from "../../src/i18n/catalogue";
import { translator } from "../../src/i18n/catalogue";
import { isPinnableInScope, type PinEntry, restorePins, restoredPinOrder } from "../../src/records";

const t: Translator = translator("en_US");
const zh: Translator = translator("zh_CN");
const keysOf = (items: MenuItem[]) => items.map((i) => (i as { key?: string; type?: string }).type ?? (i as { key: string }).key);

describe("segmenting tall images for recognition", () => {
  it.each<[string, number, number, number[], number[]]>([
    ["exactly three widths stays whole", 1000, 3000, [0], [3000]],
    ["one row more is cut", 1000, 3001, [0, 1800], [2000, 1201]],
    ["a rest shorter than the overlap is already inside the last piece", 1000, 3750, [0, 1800], [2000, 1950]],
    ["a third piece of 500 px", 1000, 4100, [0, 1800, 3600], [2000, 2000, 500]],
    ["a zero width is never cut", 0, 5000, [0], [5000]],
  ])("%s", (_name, width, height, tops, heights) => {
    const plan = segmentPlan(width, height);
    expect(plan.map((s) => s.top)).toEqual(tops);
    expect(plan.map((s) => s.height)).toEqual(heights);
  });

  it("never cuts pieces lower than 500 px, whatever height is asked for", () => {
    expect(segmentPlan(100, 1000, 100).map((s) => s.top)).toEqual([0, 300, 600]);
    expect(segmentPlan(100, 1000, Number.NaN)).toEqual([{ top: 0, height: 1000 }]);
  });
});

describe("image types and inputs", () => {
  it.each<[string, string]>([
    ["a.jpg", "image/jpeg"],
    ["C:\\shots\\A.JPEG", "image/jpeg"],
    ["/x/y.gif", "image/gif"],
    ["y.bmp", "image/bmp"],
    ["y.webp", "image/webp"],
    ["y.svg", "image/svg+xml"],
    ["y.ico", "image/x-icon"],
    ["y.tif", "image/tiff"],
    ["y.TIFF", "image/tiff"],
    ["y.avif", "image/avif"],
    ["y.heic", "image/heic"],
    ["y.png", "image/png"],
    ["no-extension", "image/png"],
    ["/dir.jpg/file", "image/png"],
    ["y.raw", "image/png"],
  ])("%s is %s", (name, type) => {
    expect(imageMimeType(name)).toBe(type);
  });

  it("reads data URLs, bare base64 and bytes", async () => {
    const bytes = [137, 80, 78, 71];
    const b64 = btoa(String.fromCharCode(...bytes));
    const untyped = await decodeImageInput(`data:;base64,${b64}`);
    expect(untyped.type).toBe("image/png");
    expect([...untyped.bytes]).toEqual(bytes);
    expect((await decodeImageInput(`data:image/jpeg;base64,${b64}`)).type).toBe("image/jpeg");
    const spaced = await decodeImageInput(` ${b64.slice(0, 2)}\n${b64.slice(2)} `);
    expect([...spaced.bytes]).toEqual(bytes);
    expect(spaced.type).toBe("image/png");
    expect([...(await decodeImageInput(new Uint8Array(bytes))).bytes]).toEqual(bytes);
    const blob = await decodeImageInput(new Blob([new Uint8Array(bytes)], { type: "image/webp" }));
    expect(blob.type).toBe("image/webp");
  });

  it("refuses text that is not base64 and data URLs that are not base64", async () => {
    await expect(decodeImageInput("not base64!")).rejects.toThrow();
    await expect(decodeImageInput("data:image/png,rawtext")).rejects.toThrow();
  });
});

describe("clipboard image errors", () => {
  it.each<[string, string]>([
    ["Clipboard contains no image", "clipboard_image_missing"],
    ["no image on the clipboard", "clipboard_image_missing"],
    ["Clipboard content changed while reading", "clipboard_content_changed"],
    ["Failed to read the advertised clipboard image", "clipboard_image_unavailable"],
    ["Cannot open clipboard", "clipboard_open_failed"],
    ["could not read the clipboard after retries", "clipboard_open_failed"],
    ["Failed to lock clipboard memory", "clipboard_lock_failed"],
    ["DIB data too small", "clipboard_data_too_small"],
    ["Image data too large", "clipboard_data_too_large"],
    ["failed to DECODE bitmap", "clipboard_decode_failed"],
    ["Failed to encode PNG", "png_encode_failed"],
    ["something else", "clipboard_read_failed"],
  ])("%s → %s", (text, code) => {
    expect(classifyClipboardImageError(text)).toBe(code);
    expect(classifyClipboardImageError(new Error(text))).toBe(code);
  });

  it("answers a superseded capture apart from errors, and the image as a PNG blob", async () => {
    const backEnd = connectScriptedBackEnd();
    backEnd.handlers.read_clipboard_image_binary = () => {
      throw new Error("SCREENSHOT_CAPTURE_SUPERSEDED: a newer capture runs");
    };
    expect(await readClipboardImage({ captureId: "c1" })).toEqual({ status: "superseded" });
    expect(backEnd.named("read_clipboard_image_binary")[0].args).toEqual({ captureId: "c1" });
    backEnd.handlers.read_clipboard_image_binary = () => {
      throw new Error("Clipboard contains no image");
    };
    const failed = await readClipboardImage();
    expect(failed.status === "error" && failed.code).toBe("clipboard_image_missing");
  });
});

describe("help texts and notices", () => {
  it.each<[string, string, string[]]>([
    ["one line is one paragraph", "Only this", ["Only this"]],
    ["empty lines are dropped and lines trimmed", "a\n\n b ", ["a", "b"]],
    ["CR LF and LF both end lines", "one\r\ntwo\nthree", ["one", "two", "three"]],
    ["only white space gives nothing", " \n \r\n", []],
  ])("%s", (_name, text, lines) => {
    expect(helpLines(text)).toEqual(lines);
  });

  it("announces errors as alerts and the rest as status unless told otherwise", () => {
    expect(noticeRole("error")).toBe("alert");
    expect(noticeRole("warning")).toBe("status");
    expect(noticeRole("info")).toBe("status");
    expect(noticeRole("error", "status")).toBe("status");
  });

  it("maps the file-reference kind to its key in a clean-up's removed ids", () => {
    const detail = { removedIds: { ocr: ["1"], pathRef: ["p1", 7, "p2"] } };
    expect(cleanedIdsOfKind(detail, "path_ref")).toEqual(["p1", "p2"]);
    expect(cleanedIdsOfKind(detail, "ocr")).toEqual(["1"]);
    expect(cleanedIdsOfKind(detail, "paste")).toEqual([]);
    expect(cleanedIdsOfKind(null, "paste")).toEqual([]);
  });
});

describe("record menu", () => {
  const item = (key: string): MenuItem => ({ key, label: key });
  const divider = (key: string): MenuItem => ({ type: "divider", key });

  it("collapses leading, repeated and trailing dividers and drops emptied groups", () => {
    const items = [divider("a"), item("x"), divider("b"), divider("c"), item("y"), divider("d"), { type: "group", key: "g", label: "g", children: [divider("e")] } as MenuItem];
    expect(keysOf(collapseDividers(items))).toEqual(["x", "divider", "y"]);
  });

  it("leaves out what the card shows inline, and the dividers that stood between", () => {
    const items = [item("pin"), divider("1"), item("copy-path"), divider("2"), item("tags"), item("record-pin")];
    expect(keysOf(withoutKeys(items, ["pin", "record-pin", "copy-content", "copy-image", "copy-path"]))).toEqual(["tags"]);
  });

  it("offers viewing a note only when the record has one, and the matching add or edit", () => {
    const seen: string[] = [];
    const without = noteItems({ kind: "paste", id: "1", tagIds: [] }, zh, (mode) => seen.push(mode));
    expect(without.map((i) => (i as { label: string }).label)).toEqual(["添加备注"]);
    const withNote = noteItems({ kind: "paste", id: "1", tagIds: ["system:note"] }, zh, (mode) => seen.push(mode));
    expect(withNote.map((i) => (i as { label: string }).label)).toEqual(["查看备注", "编辑备注"]);
    for (const entry of withNote) (entry as unknown as { onClick: () => void }).onClick();
    expect(seen).toEqual(["view", "edit"]);
  });

  it("puts the caller's items first, then notes and source items after dividers; a selection replaces all", () => {
    const plain = assembleRecordMenu({ items: [item("copy")], notes: [item("note-edit")], source: [item("source-manage")] }, t);
    expect(keysOf(plain)).toEqual(["copy", "divider", "note-edit", "divider", "source-manage"]);
    const selected = assembleRecordMenu(
      { items: [item("copy")], notes: [item("note-edit")], selection: { count: 3, items: [item("tags"), { key: "lan-transfer", label: "LAN" }] } },
      zh,
    );
    expect(selected).toHaveLength(1);
    const group = selected[0] as { label: string; children: Array<{ key: string; label: string }> };
    expect(group.label).toBe("已选 3 条记录");
    expect(group.children.map((c) => c.label)).toEqual(["tags", "传输到设备…"]);
  });

  const app = (patch: Partial<SourceAnswer["application"]>, evidence: SourceAnswer["evidence"]): SourceAnswer => ({
    application: { id: "app1", name: "Editor", path: "/usr/bin/editor", platform: "linux", lastSeenAt: null, lastEvidence: null, excluded: false, allowInferred: false, tagIds: [], rowVersion: 4, ...patch },
    evidence,
  });

  it.each<[string, SourceAnswer, boolean]>([
    ["clipboard owner evidence", app({}, "clipboard_owner"), true],
    ["foreground only, inferred matching off", app({}, "foreground"), false],
    ["screenshot foreground only, inferred matching off", app({}, "screenshot_foreground"), false],
    ["foreground with inferred matching on", app({ allowInferred: true }, "foreground"), true],
    ["foreground only but excluded already", app({ excluded: true }, "foreground"), true],
  ])("exclusion toggle: %s", (_name, answer, offered) => {
    expect(offersExclusionToggle(answer)).toBe(offered);
  });

  it("names the application in the toggle and offers a retry after a failed read", () => {
    const handlers = { retry: () => {}, toggle: () => {}, manage: () => {} };
    const excluded = sourceItems({ status: "ready", answer: app({ excluded: true }, "clipboard_owner") }, zh, handlers);
    expect(excluded.map((i) => (i as { label: string }).label)).toEqual(["恢复自动收集「Editor」", "管理应用规则"]);
    const active = sourceItems({ status: "ready", answer: app({}, "clipboard_owner") }, zh, handlers);
    expect((active[0] as { label: string }).label).toBe("不再自动收集「Editor」");
    expect(keysOf(sourceItems({ status: "failed" }, zh, handlers))).toEqual(["source-retry"]);
    expect(sourceItems({ status: "ready", answer: null }, zh, handlers)).toEqual([]);
  });

  it("keeps one menu open in the window", () => {
    const closed: string[] = [];
    const releaseA = claimOpenMenu(() => closed.push("a"));
    claimOpenMenu(() => closed.push("b"));
    expect(closed).toEqual(["a"]);
    releaseA(); // a stale release does not unregister the newer menu
    claimOpenMenu(() => closed.push("c"));
    expect(closed).toEqual(["a", "b"]);
  });
});

describe("pins", () => {
  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["any record in the history", {}, "history", true],
    ["an archived record in the archive", { archiveMonth: "2026-11" }, "archive", true],
    ["an active record in the archive", { archiveMonth: null }, "archive", false],
    ["a favorite in favorites", { favoritedAt: 1700000000000 }, "favorites", true],
    ["a record that is no favorite in favorites", { favoritedAt: null }, "favorites", false],
  ])("pinnable: %s", (_name, record, scope, pinnable) => {
    expect(isPinnableInScope(record, scope)).toBe(pinnable);
  });

  const old = (...ids: string[]): PinEntry[] => ids.map((id, position) => ({ id, position }));

  it.each<[string, string[], PinEntry[], string[], string[]]>([
    ["after the nearest earlier neighbour still pinned", ["a", "c"], old("a", "b", "c"), ["b"], ["a", "b", "c"]],
    ["before the nearest later one when no earlier one is pinned", ["x", "c"], old("b", "c"), ["b"], ["x", "b", "c"]],
    ["at its old index when all former neighbours are gone", ["x", "y", "z"], old("p", "q", "b"), ["b"], ["x", "y", "b", "z"]],
    ["its old index capped at the list length", ["x"], old("p", "q", "r", "b"), ["b"], ["x", "b"]],
    ["several, each next to the one restored before it", ["d"], old("a", "b", "c", "d"), ["c", "a", "b"], ["a", "b", "c", "d"]],
    ["the nearest earlier neighbour, not the first", ["a", "z", "c"], old("a", "c", "b"), ["b"], ["a", "z", "c", "b"]],
  ])("restored pin order: %s", (_name, current, previous, restored, order) => {
    expect(restoredPinOrder(current, previous, restored)).toEqual(order);
  });

  let backEnd: ScriptedBackEnd;
  let pinned: string[];
  let dispatched: Array<{ type: string; detail: unknown }>;
  const pinEvents = () => dispatched.filter((e) => e.type === "tessmark:record-pins-changed").map((e) => e.detail);
  beforeEach(() => {
    backEnd = connectScriptedBackEnd();
    pinned = [];
    dispatched = recordingWindow();
    const list = () => pinned.map((id, position) => ({ id, position }));
    backEnd.handlers.query_record_pins = () => list();
    backEnd.handlers.set_record_pin = (args) => {
      const id = String(args.recordId);
      pinned = pinned.filter((p) => p !== id);
      if (args.pinned) pinned.unshift(id);
      return list();
    };
    backEnd.handlers.reorder_record_pins = (args) => {
      pinned = [...(args.recordIds as string[])];
      return list();
    };
  });

  it("pins again the earlier pins that are still listed, in their old places, and says so", async () => {
    pinned = ["a", "c"];
    const pins = await restorePins("paste", "archive", old("a", "b", "c", "gone"), ["a", "b", "c"]);
    expect(backEnd.named("set_record_pin").map((c) => c.args.recordId)).toEqual(["b"]);
    expect(pinned).toEqual(["a", "b", "c"]);
    expect(pins.map((p) => p.id)).toEqual(["a", "b", "c"]);
    expect(pinEvents()).toEqual([{ kind: "paste", scope: "archive" }]);
  });

  it("sends no reorder when the answered order is already right", async () => {
    pinned = ["c"];
    backEnd.handlers.set_record_pin = (args) => {
      pinned.push(String(args.recordId));
      return pinned.map((id, position) => ({ id, position }));
    };
    await restorePins("ocr", "history", old("c", "b"), ["b", "c"]);
    expect(backEnd.named("reorder_record_pins")).toHaveLength(0);
    expect(pinned).toEqual(["c", "b"]);
  });

  it("passes a failure on and still tells the views", async () => {
    pinned = [];
    backEnd.handlers.set_record_pin = () => {
      throw new Error("database is locked");
    };
    await expect(restorePins("ocr", "favorites", old("a"), ["a"])).rejects.toThrow("database is locked");
    expect(pinEvents()).toEqual([{ kind: "ocr", scope: "favorites" }]);
  });
});

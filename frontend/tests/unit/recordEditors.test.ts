// The editors' rules: the 4 MiB limit in UTF-8 bytes, request ids that repeat while the same save
// is retried, which failures keep the draft as conflicts, the base text of a revision, and the
// main window's busy gate.
import { afterEach, describe, expect, it } from "vitest";
import {
  canSaveOcrText,
  isConflict,
  noteLength,
  NOTE_LIMIT_CHARS,
  ocrBaseText,
  RequestIds,
  TEXT_LIMIT_BYTES,
  utf8Bytes,
  withinTextLimit,
} from "../../src/features/editors/editorRules";
import { markEditorOpen, resetEditorGateForTests, windowBusy } from "../../src/features/editors/editorGate";
import { resetWorkspaceForTests, updateWorkspace } from "../../src/recognition/imageWorkspace";

describe("text limits", () => {
  it.each([
    ["a", 1],
    ["é", 2],
    ["中", 3],
    ["😀", 4],
    ["\ud800", 3], // a lone surrogate is written as U+FFFD
    ["a中😀", 8],
  ])("%s is %i bytes", (text, bytes) => {
    expect(utf8Bytes(text)).toBe(bytes);
    expect(utf8Bytes(text)).toBe(new TextEncoder().encode(text).length);
  });

  it("exactly 4,194,304 bytes can be saved; one more byte cannot", () => {
    const exact = "中".repeat((TEXT_LIMIT_BYTES - 1) / 3) + "a";
    expect(utf8Bytes(exact)).toBe(TEXT_LIMIT_BYTES);
    expect(withinTextLimit(exact)).toBe(true);
    expect(withinTextLimit(exact + "a")).toBe(false);
    const state = { loaded: true, base: "old", conflict: false, saving: false };
    expect(canSaveOcrText({ ...state, text: exact })).toBe(true);
    expect(canSaveOcrText({ ...state, text: exact + "a" })).toBe(false);
  });

  it("the OCR editor saves only a loaded, changed, non-blank text without a conflict", () => {
    const ok = { loaded: true, text: "new", base: "old", conflict: false, saving: false };
    expect(canSaveOcrText(ok)).toBe(true);
    for (const change of [{ loaded: false }, { text: "old" }, { text: "  \n" }, { conflict: true }, { saving: true }]) {
      expect(canSaveOcrText({ ...ok, ...change })).toBe(false);
    }
  });

  it("notes count characters, not bytes", () => {
    expect(noteLength("😀中")).toBe(2);
    expect(noteLength("中".repeat(NOTE_LIMIT_CHARS)) > NOTE_LIMIT_CHARS).toBe(false);
  });
});

describe("saving", () => {
  it("saving the same text twice after a failure uses the same request id; a new text or a success gets a new one", () => {
    const ids = new RequestIds();
    const first = ids.for("r1\u0000\u0000hello");
    expect(ids.for("r1\u0000\u0000hello")).toBe(first);
    expect(first).toMatch(/^[A-Za-z0-9-]+$/);
    const other = ids.for("r1\u0000\u0000hello!");
    expect(other).not.toBe(first);
    ids.done();
    expect(ids.for("r1\u0000\u0000hello!")).not.toBe(other);
  });

  it.each([
    ["ocr", "ocr_text_conflict", true],
    ["ocr", "SQLite 错误：ocr_text_storage_changed", true],
    ["ocr", "ocr_text_base_missing", true],
    ["ocr", "disk full", false],
    ["paste", "paste_edit_version_missing", true],
    ["paste", "paste_edit_too_large", false],
    ["note", "note_missing", true],
    ["note", "ocr_text_conflict", false],
  ] as const)("%s failure %s is a conflict: %s", (family, error, conflict) => {
    expect(isConflict(family, error)).toBe(conflict);
  });

  it("the base text is the chosen version's, else the record's", () => {
    const record = { result: "current", versions: [{ id: "v1", result: "first" }, { id: "manual-edit:2", result: "" }] };
    expect(ocrBaseText(record, null)).toEqual({ text: "current" });
    expect(ocrBaseText(record, "v1")).toEqual({ text: "first" });
    expect(ocrBaseText(record, "gone")).toEqual({ error: "ocr_text_base_missing" });
    expect(ocrBaseText(record, "manual-edit:2")).toEqual({ error: "ocr_text_missing" });
    expect(ocrBaseText({ result: "x".repeat(TEXT_LIMIT_BYTES + 1) }, null)).toEqual({ error: "ocr_text_too_large" });
  });
});

describe("busy gate", () => {
  afterEach(() => {
    resetEditorGateForTests();
    resetWorkspaceForTests();
  });

  it("an open editor, a recognition or a capture keeps other editors from opening", () => {
    expect(windowBusy()).toBe(false);
    markEditorOpen("ocr-text");
    expect(windowBusy()).toBe(true);
    markEditorOpen(null);
    updateWorkspace({ recognising: true });
    expect(windowBusy()).toBe(true);
    updateWorkspace({ recognising: false, captureInProgress: true });
    expect(windowBusy()).toBe(true);
  });
});

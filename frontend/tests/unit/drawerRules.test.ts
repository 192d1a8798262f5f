import { describe, expect, it } from "vitest";
import { EditHistory, grownBoard, letterAt, outputRect, readDocument, readPreferences, renderFileName, trimmedBoard, withinLimits } from "../../src/features/annotation/annotationRules";
import { normalizeBullets } from "../../src/markdown-preview/markdownSchema";
import { autoTagName, offeredFilters, orderApplications } from "../../src/features/source-apps/sourceAppRules";
import type { SourceApplication } from "../../src/features/source-apps/api";

const app = (id: string, patch: Partial<SourceApplication> = {}): SourceApplication => ({
  id, name: id, path: `/usr/bin/${id}`, platform: "linux", lastSeenAt: null, lastEvidence: null, excluded: false, allowInferred: false, tagIds: [], rowVersion: 1, ...patch,
});

describe("annotation preferences and document", () => {
  it("falls back per field to its default", () => {
    const cases: Array<[Record<string, unknown>, Partial<ReturnType<typeof readPreferences>>]> = [
      [{ strokeWidth: 25 }, { strokeWidth: 2 }],
      [{ strokeWidth: 2.5 }, { strokeWidth: 2 }],
      [{ strokeWidth: 24, color: "#ABCDEF" }, { strokeWidth: 24, color: "#abcdef" }],
      [{ mosaicBrushSize: 50 }, { mosaicBrushSize: 48 }],
      [{ mosaicBrushSize: 52, mosaicBlockSize: 7 }, { mosaicBrushSize: 52, mosaicBlockSize: 12 }],
      [{ letterFontSize: 144 }, { letterFontSize: 100 }],
      [{ tool: "laser", copyAction: "copy-image", autoCrop: "yes" }, { tool: "select", copyAction: "copy-image", autoCrop: true }],
    ];
    for (const [raw, expected] of cases) expect(readPreferences(raw)).toMatchObject(expected);
  });

  it("resumes only a document of schema 1 with objects and finite numbers", () => {
    const good = { schemaVersion: 1, fabricVersion: "7", artboardWidth: 10, artboardHeight: 10, sourceLeft: 0, sourceTop: 0, objects: [] };
    expect(readDocument(good)).not.toBeNull();
    expect(readDocument({ ...good, schemaVersion: 2 })).toBeNull();
    expect(readDocument({ ...good, objects: {} })).toBeNull();
    expect(readDocument({ ...good, sourceLeft: Number.NaN })).toBeNull();
    expect(readDocument({ shapes: [1, 2] })).toBeNull();
  });

  it("exports the image plus objects, with a margin only where objects reach beyond it", () => {
    const image = { left: 24, top: 24, width: 200, height: 100 };
    expect(outputRect(image, [{ left: 50, top: 50, width: 10, height: 10 }])).toEqual(image);
    expect(outputRect(image, [{ left: 10, top: 30, width: 20, height: 20 }])).toEqual({ left: -14, top: 24, width: 238, height: 100 });
    expect(outputRect(image, [{ left: 200, top: 100, width: 40, height: 40 }])).toEqual({ left: 24, top: 24, width: 240, height: 140 });
  });

  it("grows the board only on the sides a drawing passed, with the padding, and refuses past the limits", () => {
    const board = { left: 0, top: 0, width: 248, height: 148 };
    const cases: Array<[string, { left: number; top: number; width: number; height: number }, unknown]> = [
      ["inside", { left: 10, top: 10, width: 50, height: 50 }, board],
      ["past the right edge", { left: 200, top: 10, width: 100, height: 20 }, { left: 0, top: 0, width: 324, height: 148 }],
      ["past the top-left corner", { left: -30, top: -5.5, width: 60, height: 20 }, { left: -54, top: -30, width: 302, height: 178 }],
      ["past the side limit", { left: 0, top: 0, width: 32768, height: 10 }, null],
    ];
    for (const [name, object, expected] of cases) expect(grownBoard(board, [object], 24), name).toEqual(expected);
  });

  it("trims the board to the image and the drawing plus the padding, less padding near the limits", () => {
    const image = { left: 72, top: 72, width: 800, height: 600 };
    expect(trimmedBoard(image, [])).toEqual({ left: 0, top: 0, width: 944, height: 744 });
    // A drawing far off to the right keeps the board out to it; the empty left margin goes back to the padding.
    expect(trimmedBoard(image, [{ left: 1000, top: 100, width: 50, height: 50 }])).toEqual({ left: 0, top: 0, width: 1122, height: 744 });
    // An image of 32,720 px wide has room for 24 px of padding on each side, not its 72.
    const wide = { left: 0, top: 0, width: 32720, height: 1000 };
    expect(trimmedBoard(wide, [])).toEqual({ left: -24, top: -24, width: 32768, height: 1048 });
    expect(trimmedBoard({ left: 0, top: 0, width: 20000, height: 20000 }, [])).toBeNull();
  });

  it("limits canvases by side and area, letters to A–Z, and keeps 60 undo steps", () => {
    expect(withinLimits(32768, 2048)).toBe(true);
    expect(withinLimits(32769, 10)).toBe(false);
    expect(withinLimits(20000, 20000)).toBe(false);
    expect([letterAt(0), letterAt(25), letterAt(26)]).toEqual(["A", "Z", null]);
    const h = new EditHistory();
    h.reset({ json: "0", width: 1, height: 1, nextLetter: 0 });
    for (let i = 1; i <= 70; i++) h.push({ json: String(i), width: 1, height: 1, nextLetter: 0 });
    let undone = 0;
    while (h.undo()) undone += 1;
    expect(undone).toBe(59);
    expect(h.current()?.json).toBe("11");
    h.push({ json: "new", width: 1, height: 1, nextLetter: 0 });
    expect(h.redo()).toBeNull();
  });

  it("names renders by local date and time", () => {
    expect(renderFileName(new Date(2026, 0, 2, 3, 4, 5))).toBe("annotation-20260102-030405.png");
  });
});

describe("application rules", () => {
  it("collapses white space in the automatic tag and refuses long or control names", () => {
    expect(autoTagName("Text   Editor")).toBe("Text Editor");
    expect(autoTagName("x".repeat(40))).toBe("x".repeat(40));
    expect(autoTagName("x".repeat(41))).toBeNull();
    expect(autoTagName("bad\u0007name")).toBeNull();
  });

  it("lists excluded programs last, Handy first among equals, and offers only useful filters", () => {
    const apps = [app("a", { excluded: true }), app("b"), app("handy")];
    expect(orderApplications(apps, "handy").map((a) => a.id)).toEqual(["handy", "b", "a"]);
    expect(offeredFilters([app("b")], new Set())).toEqual(["all"]);
    expect(offeredFilters([app("b", { tagIds: ["t"] }), app("c", { excluded: true })], new Set(["c"]))).toEqual(["all", "tagged", "hidden"]);
  });
});

describe("markdown preview", () => {
  it("turns bullet characters at line starts into list items", () => {
    expect(normalizeBullets("• one\n·two\n a • b")).toBe("- one\n- two\n a • b");
  });
});

import { describe, expect, it } from "vitest";
import {
  INVALID_COORDINATES,
  assembleLocalOcrText,
  joinText,
  localOcrLines,
  median,
  mergeSliceBlocks,
  type OcrBlock,
  type ReadingOrder,
  type TextFormat,
} from "../../src/recognition/localOcrText";
import { segmentPlan } from "../../src/recognition/imageIo";

/** A block whose box spans x..x+w, y..y+h. */
const b = (text: string, x: number, y: number, w: number, h = 20): OcrBlock => ({
  text,
  quad: [
    [x, y],
    [x + w, y],
    [x + w, y + h],
    [x, y + h],
  ],
});

// Two columns side by side: left lines "L1".."L3" at x 0..200, right lines at x 400..600.
const twoColumns = [
  b("L1 alpha", 0, 0, 200),
  b("R1 delta", 400, 0, 200),
  b("L2 beta", 0, 30, 200),
  b("R2 epsilon", 400, 30, 200),
  b("L3 gamma", 0, 60, 200),
  b("R3 zeta", 400, 60, 200),
];
// The same columns under a title that spans both.
const titled = [b("Annual report title", 100, -40, 400), ...twoColumns];

interface Case {
  name: string;
  blocks: OcrBlock[];
  order?: ReadingOrder;
  format?: TextFormat;
  text: string;
}

const cases: Case[] = [
  { name: "no blocks", blocks: [], text: "" },
  { name: "blank blocks are dropped", blocks: [b("  ", 0, 0, 50), b("word", 0, 40, 50)], text: "word" },
  { name: "Latin words with a gap get one space", blocks: [b("hello", 0, 0, 50), b("world", 60, 1, 50)], text: "hello world" },
  { name: "touching parts are appended", blocks: [b("hel", 0, 0, 30), b("lo", 32, 0, 20)], text: "hello" },
  { name: "Chinese words join without a space", blocks: [b("你好", 0, 0, 40), b("世界", 60, 0, 40)], text: "你好世界" },
  { name: "a comma box joins without a space", blocks: [b("word", 0, 0, 40), b(",", 50, 0, 5), b("next", 70, 0, 40)], text: "word, next" },
  { name: "mixed scripts: Latin beside Han gets no space", blocks: [b("OCR", 0, 0, 30), b("识别", 50, 0, 40)], text: "OCR识别" },
  { name: "opening bracket takes no space after it", blocks: [b("(", 0, 0, 5), b("note", 20, 0, 40)], text: "(note" },
  { name: "lines are sorted top to bottom, left to right", blocks: [b("second", 0, 40, 60), b("b", 80, 0, 10), b("a", 0, 2, 10)], text: "a b\nsecond" },
  {
    name: "single column interleaves columns",
    blocks: twoColumns,
    text: "L1 alpha R1 delta\nL2 beta R2 epsilon\nL3 gamma R3 zeta",
  },
  {
    name: "multi column reads the left column first",
    blocks: twoColumns,
    order: "multi_column",
    text: "L1 alpha\nL2 beta\nL3 gamma\nR1 delta\nR2 epsilon\nR3 zeta",
  },
  {
    name: "a title spanning the columns stays first",
    blocks: titled,
    order: "multi_column",
    text: "Annual report title\nL1 alpha\nL2 beta\nL3 gamma\nR1 delta\nR2 epsilon\nR3 zeta",
  },
  {
    name: "multi column paragraphs put an empty line between groups",
    blocks: twoColumns,
    order: "multi_column",
    format: "paragraphs",
    text: "L1 alpha L2 beta L3 gamma\n\nR1 delta R2 epsilon R3 zeta",
  },
  {
    name: "single line joins every line",
    blocks: [b("first line", 0, 0, 100), b("second line", 0, 30, 110)],
    format: "single_line",
    text: "first line second line",
  },
  {
    name: "paragraphs join wrapped lines",
    blocks: [b("This line wraps to", 0, 0, 180), b("the next one.", 0, 24, 130)],
    format: "paragraphs",
    text: "This line wraps to the next one.",
  },
  {
    name: "paragraphs break on vertical space",
    blocks: [b("One.", 0, 0, 180), b("Two", 0, 60, 180)],
    format: "paragraphs",
    text: "One.\n\nTwo",
  },
  {
    name: "a list item starts a paragraph without vertical space",
    blocks: [b("1. first item goes on", 0, 0, 200), b("2. second item", 0, 24, 200)],
    format: "paragraphs",
    text: "1. first item goes on\n\n2. second item",
  },
  {
    name: "a short line ending a sentence ends its paragraph",
    blocks: [b("A long first line of text here", 0, 0, 300), b("Short end.", 0, 24, 100), b("New start", 0, 48, 300)],
    format: "paragraphs",
    text: "A long first line of text here Short end.\n\nNew start",
  },
  {
    name: "an indented line starts a paragraph",
    blocks: [b("Flush line one", 0, 0, 140), b("Indented start", 60, 24, 140)],
    format: "paragraphs",
    text: "Flush line one\n\nIndented start",
  },
  {
    name: "Chinese paragraphs join without spaces",
    blocks: [b("第一行文字继续", 0, 0, 140), b("到第二行。", 0, 24, 100)],
    format: "paragraphs",
    text: "第一行文字继续到第二行。",
  },
  {
    name: "indented keeps offsets as spaces and gaps as empty lines",
    blocks: [b("key", 0, 0, 30, 20), b("value", 90, 0, 50, 20), b("  next", 30, 24, 40, 20), b("far", 0, 100, 30, 20)],
    format: "indented",
    text: "key      value\n   next\n\nfar",
  },
];

describe("local OCR text assembly", () => {
  it.each(cases)("$name", ({ blocks, order, format, text }) => {
    expect(assembleLocalOcrText(blocks, order ?? "single_column", format ?? "lines")).toBe(text);
  });

  it("refuses boxes that cannot be placed", () => {
    const flat: OcrBlock = { text: "x", quad: [[0, 5], [10, 5], [10, 5], [0, 5]] };
    const thin: OcrBlock = { text: "x", quad: [[3, 0], [3, 0], [3, 9], [3, 9]] };
    const nan: OcrBlock = { text: "x", quad: [[0, 0], [Number.NaN, 0], [10, 10], [0, 10]] };
    for (const bad of [flat, thin, nan]) {
      expect(() => assembleLocalOcrText([bad], "single_column", "lines")).toThrow(INVALID_COORDINATES);
    }
    // A blank block is dropped before its box is looked at.
    expect(assembleLocalOcrText([{ ...flat, text: " " }], "single_column", "lines")).toBe("");
  });

  it("joins text by the spacing rule", () => {
    const rows: Array<[string, string, string]> = [
      ["", "b", "b"],
      ["a", "", "a"],
      ["a", "b", "a b"],
      ["a ", "b", "a b"],
      ["a", "%", "a%"],
      ["“", "x", "“x"],
      ["x", "”", "x”"],
      ["𠀀", "a", "𠀀a"], // a surrogate pair counts as one wide character
      ["a", "。", "a。"],
    ];
    for (const [a, b2, joined] of rows) expect(joinText(a, b2)).toBe(joined);
  });

  it("takes the upper middle as median", () => {
    expect(median([3, 1, 2])).toBe(2);
    expect(median([4, 1, 3, 2])).toBe(3);
  });
});

describe("slices of a long image", () => {
  it("keeps a block in the overlap once, in full-image coordinates", () => {
    // Slices 0..1000 and 800..1800; the overlap 800..1000 is split at 900.
    const inOverlapSeenByFirst = b("shared", 0, 850, 100); // centre 860 in slice 0
    const inOverlapSeenBySecond = b("shared", 0, 50, 100); // the same line, centre 860 in full image
    const lower = b("lower", 0, 300, 100); // centre 1110
    const merged = mergeSliceBlocks([
      { startY: 0, height: 1000, blocks: [b("top", 0, 10, 100), inOverlapSeenByFirst] },
      { startY: 800, height: 1000, blocks: [inOverlapSeenBySecond, lower] },
    ]);
    expect(merged.map((m) => m.text)).toEqual(["top", "shared", "lower"]);
    expect(merged[2].quad[0]).toEqual([0, 1100]);
    expect(assembleLocalOcrText(merged, "single_column", "lines")).toBe("top\nshared\nlower");
  });

  it("cuts only images taller than three widths, with 200 px overlaps", () => {
    expect(segmentPlan(1000, 3000)).toEqual([{ top: 0, height: 3000 }]);
    expect(segmentPlan(500, 4000, 2000)).toEqual([
      { top: 0, height: 2000 },
      { top: 1800, height: 2000 },
      { top: 3600, height: 400 },
    ]);
    // Pieces are at least 500 px high.
    expect(segmentPlan(100, 1000, 100).map((s) => s.top)).toEqual([0, 300, 600]);
  });
});

describe("localOcrLines", () => {
  it("gives each line of the lines format with the box its blocks span, in reading order", () => {
    const blocks = [b("due", 120, 100, 60, 22), b("Total", 0, 102, 100), b("Invoice from Bluebird", 0, 0, 300, 30)];
    expect(localOcrLines(blocks, "single_column")).toEqual([
      { text: "Invoice from Bluebird", box: [0, 0, 300, 30] },
      { text: "Total due", box: [0, 100, 180, 122] },
    ]);
    expect(localOcrLines(blocks, "single_column").map((l) => l.text).join("\n")).toBe(assembleLocalOcrText(blocks, "single_column", "lines"));
    const columns = localOcrLines(twoColumns, "multi_column").map((l) => l.text);
    expect(columns).toEqual(assembleLocalOcrText(twoColumns, "multi_column", "lines").split("\n"));
    expect(localOcrLines([b("  ", 0, 0, 10)], "single_column")).toEqual([]);
  });
});

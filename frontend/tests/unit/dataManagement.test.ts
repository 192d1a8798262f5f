import { describe, expect, it } from "vitest";
import { buildExportText, fenced, type CollectedExport, type CollectedRecord } from "../../src/features/data-management/exportText";
import { customBounds, defaultExportName, formatBytes, periodBounds, submittedNumber } from "../../src/features/data-management/format";
import type { Translator } from "../../src/i18n/catalogue";

describe("data tab formats", () => {
  it("names the export by local time and sizes by unit", () => {
    expect(defaultExportName(new Date(2024, 4, 1, 9, 5, 7))).toBe("Tessmark_history_2024-05-01_090507.zip");
    expect([formatBytes(13), formatBytes(1536), formatBytes(5 * 1024 * 1024)]).toEqual(["13 B", "1.5 KB", "5.0 MB"]);
  });
  it("covers whole local days, today included", () => {
    const now = new Date(2024, 4, 10, 15, 0, 0);
    const { start, end } = periodBounds("7d", now);
    expect(new Date(start!).toString()).toBe(new Date(2024, 4, 4).toString());
    expect(end! + 1).toBe(new Date(2024, 4, 11).getTime());
    expect(periodBounds("all", now)).toEqual({ start: null, end: null });
  });
  it("submits typed limits whole and within range, and keeps the stored one for nothing typed", () => {
    const cases: Array<[number | null, number | null]> = [[0, 1], [-4, 1], [2.6, 3], [400, 365], [NaN, null], [Infinity, null], [null, null], [30, 30]];
    expect(cases.map(([typed]) => submittedNumber(typed, 365))).toEqual(cases.map(([, want]) => want));
  });
});

describe("history export text", () => {
  const t = ((key: string) => key) as unknown as Translator;
  const collected = (records: CollectedRecord[]): CollectedExport => ({
    exportedAt: Date.UTC(2024, 0, 2),
    filter: { kinds: ["ocr", "paste"], scopes: ["history"], startTimestamp: null, endTimestamp: null },
    records,
  });
  const record = (r: Partial<CollectedRecord>): CollectedRecord => ({ kind: "paste", timestamp: 0, favoritedAt: null, archivedMonth: null, ...r });

  it("escapes file names in Markdown and fences pasted text one backtick longer than its longest run", () => {
    const md = buildExportText(collected([record({ filename: "a_b.png", content: "x ```` y" })]), "md", t);
    expect(md).toContain("history_export_filename: a\\_b\\.png");
    expect(md).toContain("`````text\nx ```` y\n`````");
    expect(fenced("plain")).toBe("```text\nplain\n```");
    expect(md.endsWith("\n")).toBe(true);
  });
  it("writes plain text without Markdown and JSON with its schema version first", () => {
    const records = [record({ kind: "ocr", content: "# Title\n\n**bold** ![pic](x.png)" }), record({ kind: "ocr" })];
    const txt = buildExportText(collected(records), "txt", t);
    expect(txt).toContain("Title\n\nbold");
    expect(txt).not.toMatch(/\*\*|pic|x\.png/);
    expect(txt).toContain("history_export_no_ocr_text");
    expect(txt.split("\n---\n")).toHaveLength(2);
    const json = buildExportText(collected(records), "json", t);
    expect(Object.keys(JSON.parse(json))[0]).toBe("schemaVersion");
    expect(json.startsWith('{\n  "schemaVersion": 1,')).toBe(true);
    expect(json.endsWith("}\n")).toBe(true);
  });
  it("takes a custom range only with both ends in order, whole local days", () => {
    expect(customBounds("2024-05-03", "2024-05-01")).toBeNull();
    expect(customBounds("2024-05-01", "")).toBeNull();
    const b = customBounds("2024-05-01", "2024-05-01")!;
    expect([b.start, b.end + 1]).toEqual([new Date(2024, 4, 1).getTime(), new Date(2024, 4, 2).getTime()]);
  });
});

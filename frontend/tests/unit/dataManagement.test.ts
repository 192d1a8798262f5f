import { describe, expect, it } from "vitest";
import { defaultExportName, formatBytes, periodBounds, submittedNumber } from "../../src/features/data-management/format";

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

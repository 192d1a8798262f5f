// Bucketing of the statistics drawer: ISO weeks, the gap-free axis and the calendar levels.
import { describe, expect, it } from "vitest";
import { activityLevel, axisLabel, calendarYears, filledSeries, isoWeekKey, regroup, type Bucket } from "../../src/charts/statsRules";

const day = (key: string, ocr = 0, paste = 0, pathRef = 0): Bucket => ({ key, ocr, paste, pathRef });

describe("statistics buckets", () => {
  it("gives the ISO week of its Thursday", () => {
    const cases: Array<[string, string]> = [
      ["2024-12-31", "2025-W01"],
      ["2021-01-03", "2020-W53"],
      ["2021-01-04", "2021-W01"],
      ["2026-12-18", "2026-W51"],
    ];
    for (const [key, week] of cases) expect(isoWeekKey(key), key).toBe(week);
  });

  it("sums days into weeks and months in key order", () => {
    const days = [day("2025-01-05", 1), day("2024-12-30", 2, 1), day("2025-01-06", 0, 0, 4)];
    expect(regroup(days, "week")).toEqual([day("2025-W01", 3, 1, 0), day("2025-W02", 0, 0, 4)]);
    expect(regroup(days, "month")).toEqual([day("2024-12", 2, 1, 0), day("2025-01", 1, 0, 4)]);
  });

  it("fills the 30-day range with 31 zero points ending today when the records are older", () => {
    const points = filledSeries([day("2026-01-02", 5)], "day", 30, "2026-12-18");
    expect(points).toHaveLength(31);
    expect(points[0].key).toBe("2026-11-18");
    expect(points[30].key).toBe("2026-12-18");
    expect(points.every((p) => p.ocr + p.paste + p.pathRef === 0)).toBe(true);
    // The back end answers no buckets for such a range: the axis is the same.
    expect(filledSeries([], "day", 30, "2026-12-18").map((p) => p.key)).toEqual(points.map((p) => p.key));
    expect(filledSeries([], "day", 0, "2026-12-18")).toEqual([]);
  });

  it("runs the full range from the first bucket to today without gaps", () => {
    const points = filledSeries([day("2026-12-10", 1), day("2026-12-12", 2)], "day", 0, "2026-12-14");
    expect(points.map((p) => [p.key, p.ocr])).toEqual([
      ["2026-12-10", 1],
      ["2026-12-11", 0],
      ["2026-12-12", 2],
      ["2026-12-13", 0],
      ["2026-12-14", 0],
    ]);
    expect(filledSeries([day("2026-11-29", 1)], "week", 0, "2026-12-14").map((p) => p.key)).toEqual(["2026-W48", "2026-W49", "2026-W50", "2026-W51"]);
  });

  it("levels a day by its share of the busiest day", () => {
    expect([activityLevel(0, 8), activityLevel(2, 8), activityLevel(1, 100), activityLevel(3, 8), activityLevel(8, 8)]).toEqual([0, 1, 1, 2, 4]);
  });

  it("lays out one calendar per year, latest first, counting visible series only", () => {
    const years = calendarYears([day("2025-12-31", 1), day("2026-01-01", 2, 3)], 0, "2026-01-02", ["ocr"]);
    expect(years.map((y) => [y.year, y.total, y.activeDays])).toEqual([
      [2026, 2, 1],
      [2025, 1, 1],
    ]);
    // 1 January 2026 is a Thursday: row 3 (Monday first) of the first week.
    expect(years[0].weeks[0][3]?.key).toBe("2026-01-01");
    expect(years[0].weeks[0][3]?.level).toBe(4);
    expect(years[1].weeks.flat().find((d) => d?.key === "2025-12-31")?.level).toBe(2);
  });

  it("labels days as month/day and 1 January by its year", () => {
    expect([axisLabel("2026-03-07", "day"), axisLabel("2026-01-01", "day"), axisLabel("2026-W02", "week")]).toEqual(["3/07", "2026", "2026-W02"]);
  });
});

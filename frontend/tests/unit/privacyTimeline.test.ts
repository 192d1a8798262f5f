// The marking trend's days and range: merging, filling, the long-span cut and the chart's keys.
import { describe, expect, it } from "vitest";
import { rangeAfterKey, rangeIndexes, rangeLabel, rangeOf, timelineDays } from "../../src/features/privacy/timelineRules";

const day = (key: string, ocr = 0, paste = 0, pathRef = 0) => ({ key, ocr, paste, pathRef });

describe("timeline days", () => {
  it("merges a day's buckets, counts bad numbers as 0 and fills up to today", () => {
    const days = timelineDays(
      [
        { key: "2026-02-27", ocr: 2, paste: -3, pathRef: 1 },
        { key: "2026-02-27", ocr: Number.NaN, paste: 4, pathRef: Infinity },
        { key: "2026-03-01", ocr: 1, paste: 0, pathRef: 0 },
        { key: "not-a-day", ocr: 9 },
      ],
      "2026-03-03",
    );
    expect(days).toEqual([day("2026-02-27", 2, 4, 1), day("2026-02-28"), day("2026-03-01", 1), day("2026-03-02"), day("2026-03-03")]);
  });

  it("keeps the last day when it is after today, and nothing without buckets", () => {
    expect(timelineDays([{ key: "2026-03-05", ocr: 1, paste: 0, pathRef: 0 }], "2026-03-03")).toEqual([day("2026-03-05", 1)]);
    expect(timelineDays([], "2026-03-03")).toEqual([]);
  });

  it("shows only the days with data and the last day past 10000 days", () => {
    const days = timelineDays([{ key: "1990-01-01", ocr: 1 }, { key: "2026-01-01", paste: 2 }], "2026-03-03");
    expect(days.map((d) => d.key)).toEqual(["1990-01-01", "2026-01-01", "2026-03-03"]);
    // 10000 days exactly are still filled.
    expect(timelineDays([{ key: "2000-01-01", ocr: 1 }], "2027-05-18")).toHaveLength(10000);
  });
});

describe("timeline range", () => {
  const days = ["2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05"].map((k) => day(k));
  const r = (s: number, e: number) => ({ start: days[s].key, end: days[e].key });
  const none = { shift: false, alt: false };

  it("moves by the keys and treats the whole span as no range", () => {
    const cases: Array<[string, ReturnType<typeof r> | null, string, { shift: boolean; alt: boolean }, ReturnType<typeof r> | null | undefined]> = [
      ["Home clears", r(1, 2), "Home", none, null],
      ["Right moves the range", r(1, 2), "ArrowRight", none, r(2, 3)],
      ["Left stops at the first day", r(0, 1), "ArrowLeft", none, r(0, 1)],
      ["Shift+Left moves the end", null, "ArrowLeft", { shift: true, alt: false }, r(0, 3)],
      ["Shift+Left never passes the start", r(2, 2), "ArrowLeft", { shift: true, alt: false }, r(2, 2)],
      ["Alt+Right moves the start", r(1, 3), "ArrowRight", { shift: false, alt: true }, r(2, 3)],
      ["Alt+Left back to the whole span is no range", r(1, 4), "ArrowLeft", { shift: false, alt: true }, null],
      ["other keys are not the chart's", r(1, 2), "Enter", none, undefined],
    ];
    for (const [name, from, key, mods, want] of cases) expect(rangeAfterKey(days, from, key, mods), name).toEqual(want);
  });

  it("drops a range outside the days and orders slider ends", () => {
    expect(rangeIndexes(days, { start: "2026-02-01", end: "2026-03-02" })).toBeNull();
    expect(rangeIndexes(days, r(0, 4))).toBeNull();
    expect(rangeIndexes(days, r(1, 3))).toEqual([1, 3]);
    expect(rangeOf(days, 3, 1)).toEqual(r(1, 3));
    expect(rangeOf(days, -5, 99)).toBeNull();
  });

  it("labels with the year only when an end is outside this year", () => {
    expect(rangeLabel({ start: "2026-03-01", end: "2026-03-05" }, "en_US", 2026)).toBe("Mar 1 – Mar 5");
    expect(rangeLabel({ start: "2025-12-30", end: "2026-01-02" }, "en_US", 2026)).toBe("Dec 30, 2025 – Jan 2, 2026");
    expect(rangeLabel({ start: "2026-03-01", end: "2026-03-01" }, "en_US", 2026)).toBe("Mar 1");
  });
});

// The archive browser's date filter: a whole month goes as its key, any other range as day bounds.
import { describe, expect, it } from "vitest";
import { archiveBounds, lastDays, monthRange } from "../../src/record-lists/archiveBounds";

describe("archive date bounds", () => {
  it("sends a month key only for exactly one calendar month", () => {
    expect(archiveBounds({ start: new Date(2026, 2, 1), end: new Date(2026, 2, 31) })).toEqual({ month: "2026-03" });
    expect(archiveBounds(monthRange("2024-02"))).toEqual({ month: "2024-02" });
    expect(archiveBounds(null)).toEqual({});
    const partial = archiveBounds({ start: new Date(2026, 2, 1), end: new Date(2026, 2, 30) });
    expect(partial).toEqual({ startTimestamp: new Date(2026, 2, 1).getTime(), endTimestamp: new Date(2026, 2, 31).getTime() - 1 });
    const across = archiveBounds({ start: new Date(2026, 1, 1), end: new Date(2026, 2, 31, 15) });
    expect(across).toEqual({ startTimestamp: new Date(2026, 1, 1).getTime(), endTimestamp: new Date(2026, 3, 1).getTime() - 1 });
  });

  it("counts the last 30 days with today", () => {
    const range = lastDays(30, new Date(2026, 11, 18, 9, 30));
    expect([range.start, range.end]).toEqual([new Date(2026, 10, 19), new Date(2026, 11, 18)]);
  });
});

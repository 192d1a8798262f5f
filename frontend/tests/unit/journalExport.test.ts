import { describe, expect, it } from "vitest";
import { captureExportName, formatBytes } from "../../src/features/settings/tabs/journalExport";

describe("journal export texts", () => {
  it("sizes change unit at 1024 and keep two decimals below 10", () => {
    const cases: Array<[number, string]> = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1.00 KB"],
      [10 * 1024 - 1, "10.00 KB"],
      [10 * 1024, "10.0 KB"],
      [1024 * 1024, "1.00 MB"],
      [5 * 1024 ** 3, "5.00 GB"],
      [2048 * 1024 ** 3, "2048.0 GB"],
    ];
    for (const [bytes, text] of cases) expect(formatBytes(bytes), String(bytes)).toBe(text);
  });

  it("names the capture export by UTC time without milliseconds", () => {
    expect(captureExportName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)))).toBe("ocr-capture-logs-20260102T030405Z.jsonl");
  });

  it("names one session's export by its capture id, made safe for a file name and cut at 64 characters", () => {
    const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(captureExportName(at, "cap-17-2_a")).toBe("ocr-capture-logs-cap-17-2_a-20260102T030405Z.jsonl");
    expect(captureExportName(at, "a/b c:d.é")).toBe("ocr-capture-logs-a_b_c_d__-20260102T030405Z.jsonl");
    expect(captureExportName(at, "x".repeat(80))).toBe(`ocr-capture-logs-${"x".repeat(64)}-20260102T030405Z.jsonl`);
  });
});

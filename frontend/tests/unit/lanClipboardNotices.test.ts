// What the window says after the back end put received items on the clipboard.
import { describe, expect, it } from "vitest";
import { clipboardReport, syncedPathsNotice, transferNotice } from "../../src/features/lan-sync/clipboardNotices";

describe("received-items notices", () => {
  it("name the text, one file by name, several by count, and the failures", () => {
    const cases: Array<[unknown, string, unknown[]]> = [
      [{ success: true, kind: "text", count: 1, name: "" }, "lan_live_copied_text", []],
      [{ success: false, kind: "text", count: 1, name: "" }, "lan_live_copy_text_failed", []],
      [{ success: true, kind: "files", count: 1, name: "report.pdf" }, "lan_live_copied_file", ["report.pdf"]],
      [{ success: true, kind: "files", count: 3, name: "report.pdf" }, "lan_live_copied_files", [3]],
      [{ success: false, kind: "files", count: 3, name: "" }, "lan_live_copy_files_failed", []],
    ];
    for (const [payload, key, args] of cases) expect(transferNotice(clipboardReport(payload)!), JSON.stringify(payload)).toEqual({ key, args });
    expect(syncedPathsNotice(clipboardReport({ success: true, kind: "files", count: 2, name: "" })!)).toEqual({ key: "lan_sync_copy_paths_done", args: [2] });
    expect(syncedPathsNotice(clipboardReport({ success: true, kind: "files", count: 1, name: "" })!)).toEqual({ key: "lan_sync_copy_paths_done", args: [1] });
    expect(syncedPathsNotice(clipboardReport({ success: false, kind: "files", count: 2, name: "" })!)).toEqual({ key: "lan_sync_copy_paths_failed", args: [] });
  });

  it("ignore a payload without an outcome", () => {
    for (const payload of [null, {}, { success: "yes" }, 42]) expect(clipboardReport(payload)).toBeNull();
  });
});

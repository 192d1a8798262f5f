import { describe, expect, it } from "vitest";
import {
  durationText, errorKindText, eventColor, isKeyEvent, isStaleSnapshot, normalizeName, sessionTag, stageText, statusPollDelayMs,
  type CaptureSession,
} from "../../src/features/settings/tabs/captureSessionRules";

const session = (patch: Partial<CaptureSession>): CaptureSession => ({
  sessionKey: "k", isLifecycle: false, captureId: "cap-1", currentRun: true, firstEventAtMs: 0, lastEventAtMs: 0, eventCount: 3,
  status: "success", lastStage: "final_outcome", terminalCount: 1, hasConflictingTerminals: false, hasError: false, ...patch,
});

describe("capture session rows", () => {
  it.each([
    ["a lifecycle session", { isLifecycle: true, status: "failed" }, "lifecycle"],
    ["conflicting terminal events win over the status", { hasConflictingTerminals: true, status: "success" }, "conflict"],
    ["a started session is in progress, not unfinished", { status: "started", terminalCount: 0 }, "in_progress"],
    ["camelCase statuses are normalised", { status: "inProgress", terminalCount: 0 }, "in_progress"],
    ["no terminal event is unfinished", { status: "success", terminalCount: 0 }, "unfinished"],
    ["incomplete is unfinished", { status: "incomplete" }, "unfinished"],
    ["cancelled", { status: "cancelled" }, "cancelled"],
    ["superseded", { status: "Superseded" }, "superseded"],
    ["a timeout brought no image", { status: "timeout" }, "no_image"],
    ["no image", { status: "no-image" }, "no_image"],
    ["error is failed", { status: "error" }, "failed"],
    ["a success with an error is degraded", { status: "success", hasError: true }, "degraded"],
    ["completed is success", { status: "completed" }, "success"],
    ["preserved is success", { status: "preserved" }, "success"],
    ["anything else is unknown", { status: "odd" }, "unknown"],
  ])("%s", (_, patch, tag) => {
    expect(sessionTag(session(patch)).tag).toBe(tag);
  });

  it("shows durations below a second in ms, else seconds with two decimals", () => {
    expect(durationText(999)).toEqual({ key: "diagnostics_duration_ms", args: [999] });
    expect(durationText(1000)).toEqual({ key: "diagnostics_duration_seconds", args: ["1.00"] });
    expect(durationText(12345)).toEqual({ key: "diagnostics_duration_seconds", args: ["12.35"] });
  });
});

describe("capture timelines", () => {
  it("keeps key stages, scroll stages and problems in the key view", () => {
    expect(isKeyEvent({ stage: "capture_completed" })).toBe(true);
    expect(isKeyEvent({ stage: "scrollStartRequested" })).toBe(true);
    expect(isKeyEvent({ stage: "window_hiding" })).toBe(false);
    expect(isKeyEvent({ stage: "window_hiding", errorKind: "window_hide_failed" })).toBe(true);
    expect(isKeyEvent({ stage: "copying", outcome: "dropped" })).toBe(true);
    expect(isKeyEvent({ stage: "copying", outcome: "success" })).toBe(false);
  });

  it("names stages through the catalogue, camel case included, and words unmapped ones", () => {
    const known = (key: string) => key === "diagnostics_stage_scroll_start_requested";
    expect(normalizeName("scrollStartRequested")).toBe("scroll_start_requested");
    expect(stageText("scrollStartRequested", known)).toEqual({ key: "diagnostics_stage_scroll_start_requested", args: [] });
    expect(stageText("", known).key).toBe("diagnostics_stage_unknown");
    expect(stageText("unknown", known).key).toBe("diagnostics_stage_unknown");
    expect(stageText("brand_new_stage", known)).toEqual({ key: "diagnostics_stage_unmapped", args: ["brand new stage", "brand_new_stage"] });
  });

  it.each([
    ["", "diagnostics_none"],
    ["scroll_stitch_failed", "diagnostics_error_scroll_stitch_failed"],
    ["shortcutDeliveryExpired", "diagnostics_error_shortcut_expired"],
    ["event_emit_failed", "diagnostics_error_shortcut"],
    ["listener_thread_failed", "diagnostics_error_listener"],
    ["monitor_channel_closed", "diagnostics_error_listener"],
    ["storage_gate_active", "diagnostics_error_storage_busy"],
    ["window_show_failed", "diagnostics_error_window"],
    ["screenclip_launch_failed", "diagnostics_error_capture_tool"],
    ["clipboard_read_failed", "diagnostics_error_clipboard"],
    ["png_encode_failed", "diagnostics_error_clipboard"],
    ["asset_write_failed", "diagnostics_error_save"],
    ["history_insert_failed", "diagnostics_error_history"],
    ["preview_lost", "diagnostics_error_preview"],
    ["task_join_failed", "diagnostics_error_background_task"],
    ["ocr_timeout", "diagnostics_error_ocr"],
    ["copy_rejected", "diagnostics_error_copy"],
    ["unknown_session", "diagnostics_error_unknown_session"],
    ["unknown", "diagnostics_error_unknown"],
  ])("maps the error kind %s", (kind, key) => {
    expect(errorKindText(kind).key).toBe(key);
  });

  it("words an unmapped error kind with its name and raw kind", () => {
    expect(errorKindText("gpu_melted")).toEqual({ key: "diagnostics_error_unmapped", args: ["gpu melted", "gpu_melted"] });
  });

  it("colours events by error and outcome", () => {
    expect([{ outcome: "timeout" }, { errorKind: "x" }, { outcome: "dropped" }, { outcome: "preserved" }, { outcome: "started" }].map(eventColor)).toEqual(
      ["red", "red", "orange", "green", "blue"],
    );
  });
});

describe("capture journal reads", () => {
  it("polls the status every 2 s, doubling after failures in a row up to 30 s", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(statusPollDelayMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it("finds an outdated snapshot in codes, messages, causes and JSON texts, and nothing else", () => {
    expect(isStaleSnapshot({ code: "snapshot_expired", retryable: true })).toBe(true);
    expect(isStaleSnapshot(new Error("failed", { cause: { message: "snapshot not found" } }))).toBe(true);
    expect(isStaleSnapshot(JSON.stringify({ error: { code: "invalid snapshot id" } }))).toBe(true);
    expect(isStaleSnapshot({ code: "unavailable", message: "snapshot" })).toBe(false);
    expect(isStaleSnapshot("disk full")).toBe(false);
  });
});

import { describe, expect, it } from "vitest";
import type { ScrollCaptureSnapshot } from "../../src/features/scroll-capture/api";
import { applyEarlyEvents, keepEarlyEvent } from "../../src/features/scroll-capture/ScrollCaptureWindow";
import { displayRegion, dragCursor, dragRect } from "../../src/features/scroll-capture/ScrollSelectorView";
import {
  isScrollCaptureState,
  isScrollCaptureWindowContext,
  mergeScrollCaptureState,
  scrollWindowRole,
} from "../../src/features/scroll-capture/protocol";

const state = (over: Partial<ScrollCaptureSnapshot> & Record<string, unknown> = {}): ScrollCaptureSnapshot =>
  ({ captureId: "scroll-1-2", revision: 3, phase: "capturing", keyboardControls: false, regionMoving: false, frameCount: 4, capturedHeight: 900, result: null, error: null, ...over }) as ScrollCaptureSnapshot;
const result = (frameCount: number, status = "complete", partialReason: string | null = null) => ({
  path: "/d/a.png", assetFilePk: 7, width: 100, height: 900, frameCount, status, partialReason,
});

describe("scroll-capture window labels", () => {
  it.each([
    ["scroll-capture-selector-scroll-1-2", "selector"],
    ["scroll-capture-hud-scroll-1-2-1", "hud"],
    ["scroll-capture-frame-top-scroll-1-2-1", "frame"],
    ["scroll-capture-foo", null],
    ["main", null],
  ])("%s", (label, role) => expect(scrollWindowRole(label)).toBe(role));
});

describe("state merge", () => {
  const current = state();
  it.each([
    ["a newer step", state({ revision: 4, phase: "paused" }), true],
    ["the same revision", state({ revision: 3, phase: "paused" }), false],
    ["an older revision", state({ revision: 2 }), false],
    ["another capture", state({ captureId: "scroll-9-9", revision: 9 }), false],
    ["shrinking frame count", state({ revision: 4, frameCount: 3 }), false],
    ["shrinking height", state({ revision: 4, capturedHeight: 800 }), false],
    ["an invalid payload", { captureId: "", revision: 5, phase: "paused" }, false],
    ["paused with a fatal error", state({ revision: 4, phase: "paused", error: { kind: "unknown", recoverable: false, canSavePartial: false, detail: null } }), false],
  ])("%s", (_name, next, taken) => expect(mergeScrollCaptureState(current, next) === next).toBe(taken));

  it("keeps finalizing from going back and terminal phases from moving", () => {
    const finalizing = state({ phase: "finalizing" });
    expect(mergeScrollCaptureState(finalizing, state({ revision: 4, phase: "capturing" }))).toBe(finalizing);
    const done = state({ phase: "completed", result: result(4) } as never);
    expect(mergeScrollCaptureState(done, state({ revision: 9, phase: "cancelled" }))).toBe(done);
  });

  it("drops a result whose frame count differs from the state's", () => {
    const saving = state({ phase: "saving" });
    expect(mergeScrollCaptureState(saving, state({ revision: 4, phase: "completed", result: result(3) } as never))).toBe(saving);
    const good = state({ revision: 4, phase: "completed", result: result(4) } as never);
    expect(mergeScrollCaptureState(saving, good)).toBe(good);
  });

  it("checks result and error against the phase", () => {
    expect(isScrollCaptureState(state({ phase: "partial", result: result(4, "partial", "no_overlap") } as never))).toBe(true);
    expect(isScrollCaptureState(state({ phase: "partial", result: result(4, "partial", null) } as never))).toBe(false);
    expect(isScrollCaptureState(state({ phase: "error" }))).toBe(false);
    expect(isScrollCaptureState(state({ phase: "error", error: { kind: "window_failed", recoverable: true, canSavePartial: false } }))).toBe(false);
    expect(isScrollCaptureState(state({ phase: "error", error: { kind: "window_closed", recoverable: true, canSavePartial: false } }))).toBe(true);
  });
});

describe("early events", () => {
  it("keeps the newest 64 and applies those of the capture in revision order", () => {
    let kept: ScrollCaptureSnapshot[] = [];
    for (let r = 1; r <= 70; r++) kept = keepEarlyEvent(kept, state({ revision: r, frameCount: r }));
    expect(kept).toHaveLength(64);
    expect(kept[0].revision).toBe(7);
    const shuffled = [kept[5], state({ captureId: "scroll-0-1", revision: 99 }), kept[2], kept[63]];
    expect(applyEarlyEvents(state({ revision: 1, frameCount: 1 }), shuffled).revision).toBe(70);
  });
});

describe("window context", () => {
  const selector = { role: "selector", state: state({ phase: "selecting", frameCount: 0 }), scaleFactor: 1, displayWidth: 1280, displayHeight: 800, minRegionWidth: 160, minRegionHeight: 200, initialRegion: null, language: "en_US", automaticCapture: null };
  it.each([
    ["a selector", selector, true],
    ["a selector without its display", { ...selector, displayWidth: null }, false],
    ["a bar", { ...selector, role: "hud", displayWidth: null, automaticCapture: true }, true],
    ["a bar without its mode", { ...selector, role: "hud", automaticCapture: null }, false],
    ["a frame", { ...selector, role: "frame" }, true],
    ["an unknown language", { ...selector, language: "xx_YY" }, false],
  ])("%s", (_name, value, ok) => expect(isScrollCaptureWindowContext(value)).toBe(ok));
});

describe("selector geometry", () => {
  it("turns page pixels into display pixels", () => {
    const region = displayRegion({ x: 10, y: 20, width: 100, height: 100 }, 2, 2, 2560, 1600);
    expect(region).toEqual({ x: 20, y: 40, width: 200, height: 200 });
    expect(displayRegion({ x: 1279.6, y: 0, width: 5, height: 1 }, 2, 2, 2560, 1600)).toEqual({ x: 2559, y: 0, width: 1, height: 2 });
  });

  const bounds = { width: 400, height: 300 };
  const origin = { x: 100, y: 100, width: 100, height: 50 };
  it.each([
    ["draws from the press point", { kind: "draw" } as const, { x: 50, y: 60 }, { x: 20, y: 500 }, { x: 20, y: 60, width: 30, height: 240 }],
    ["moves and stays inside", { kind: "move" } as const, { x: 150, y: 120 }, { x: 500, y: 0 }, { x: 300, y: 0, width: 100, height: 50 }],
    ["resizes the east edge", { kind: "resize", handle: "e" } as const, { x: 200, y: 120 }, { x: 260, y: 0 }, { x: 100, y: 100, width: 160, height: 50 }],
    ["keeps an edge from crossing", { kind: "resize", handle: "nw" } as const, { x: 100, y: 100 }, { x: 390, y: 290 }, { x: 199, y: 149, width: 1, height: 1 }],
  ])("%s", (_name, mode, press, pointer, want) => expect(dragRect(mode, origin, press, pointer, bounds)).toEqual(want));

  it.each([
    [null, false, "crosshair"],
    [{ kind: "move" } as const, false, "grabbing"],
    [{ kind: "resize", handle: "n" } as const, false, "ns-resize"],
    [{ kind: "resize", handle: "w" } as const, false, "ew-resize"],
    [{ kind: "resize", handle: "se" } as const, false, "nwse-resize"],
    [{ kind: "resize", handle: "ne" } as const, false, "nesw-resize"],
    [{ kind: "draw" } as const, true, "wait"],
  ])("pointer shape %#", (mode, busy, cursor) => expect(dragCursor(mode, busy)).toBe(cursor));
});

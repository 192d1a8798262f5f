// The control bar's region moves: how drags are merged before they reach the back end, the
// tops a drag or an arrow key asks for, and what the bar says about a move's outcome.
import { describe, expect, it } from "vitest";
import type { ScrollCaptureSnapshot } from "../../src/features/scroll-capture/api";
import { hudNotice } from "../../src/features/scroll-capture/hudNotice";
import { dragTop, enqueueMove, keyTop, maxQueuedMoves } from "../../src/features/scroll-capture/regionMoveQueue";

describe("move queue", () => {
  const cases: Array<[string, number[], number, number, number[], string]> = [
    ["the base itself adds nothing", [], 100, 100, [], "same"],
    ["the newest value again adds nothing", [120], 100, 120, [120], "same"],
    ["a first move is queued", [], 100, 130, [130], "appended"],
    ["further down the same way replaces", [130], 100, 150, [150], "replaced"],
    ["further up the same way replaces", [80], 100, 60, [60], "replaced"],
    ["a turn is kept as its own value", [150], 100, 120, [150, 120], "appended"],
    ["after a turn the new direction compacts", [150, 120], 100, 90, [150, 90], "replaced"],
    ["a second turn appends again", [150, 90], 100, 110, [150, 90, 110], "appended"],
  ];
  it.each(cases)("%s", (_name, queue, base, y, want, outcome) => {
    const before = [...queue];
    const next = enqueueMove(queue, base, y);
    expect(next.queue).toEqual(want);
    expect(next.outcome).toBe(outcome);
    expect(queue).toEqual(before);
  });

  it("refuses the 65th turn and keeps the 64 queued", () => {
    let queue: number[] = [];
    for (let i = 0; i < maxQueuedMoves; i++) queue = enqueueMove(queue, 0, i % 2 === 0 ? 100 : 50).queue;
    expect(queue).toHaveLength(64);
    const refused = enqueueMove(queue, 0, queue[queue.length - 1] === 50 ? 100 : 50);
    expect(refused.outcome).toBe("full");
    expect(refused.queue).toEqual(queue);
    // Continuing the last direction still compacts into the newest value.
    expect(enqueueMove(queue, 0, queue[queue.length - 1] === 50 ? 40 : 110).outcome).toBe("replaced");
  });

  it("turns pointer travel and arrow keys into display pixels", () => {
    expect(dragTop(200, 500, 510, 1.5)).toBe(215);
    expect(dragTop(200, 500, 490, 1)).toBe(190);
    expect(keyTop("ArrowDown", 200, 1.5)).toBe(224);
    expect(keyTop("ArrowUp", 200, 1)).toBe(184);
    expect(keyTop("PageDown", 200, 1)).toBeNull();
  });
});

describe("control bar notice", () => {
  const state = (phase: string, detail?: string, regionMoving = false): ScrollCaptureSnapshot => ({
    captureId: "scroll-1",
    revision: 3,
    phase,
    regionMoving,
    error: detail ? { kind: "stitch_failed", recoverable: true, canSavePartial: true, detail } : null,
  });
  const cases: Array<[string, ScrollCaptureSnapshot, boolean, boolean, string | undefined, string | undefined]> = [
    ["a failed action wins over everything", state("paused", "scroll_region_move_unaligned"), true, true, "scroll_capture_hud_action_failed", undefined],
    ["nothing while the region moves", state("paused", "scroll_capture_limit_reached", true), false, true, undefined, undefined],
    ["an unaligned move asks for another drag", state("paused", "scroll_region_move_unaligned"), false, true, "scroll_capture_hud_move_unaligned", "scroll_capture_hud_move_unaligned_help"],
    ["the limit asks to finish", state("paused", "scroll_capture_limit_reached"), false, false, "scroll_capture_hud_limit", "scroll_capture_hud_limit_help"],
    ["no motion with room below says the end seems reached and suggests a drag", state("paused", "automatic_scroll_no_motion"), false, true, "scroll_capture_hud_end_reached_click", "scroll_capture_hud_no_motion_drag_help"],
    ["no motion at the bottom says the end seems reached", state("paused", "automatic_scroll_no_motion"), false, false, "scroll_capture_hud_end_reached_click", "scroll_capture_hud_no_motion_help"],
    ["paused-only details say nothing while capturing", state("capturing", "automatic_scroll_target_unavailable"), false, true, undefined, undefined],
    ["a plain pause shows the progress", state("paused"), false, true, undefined, undefined],
  ];
  it.each(cases)("%s", (_name, s, failed, canMoveDown, text, help) => {
    const notice = hudNotice(s, failed, canMoveDown);
    expect(notice?.text).toBe(text);
    expect(notice?.help).toBe(help);
  });
});

// The scroll-capture control bar for a state: its accessible name, alignment and revisit texts
// with their help, which controls act, and the Space/Escape keys it answers.
import { describe, expect, it } from "vitest";
import type { ScrollCaptureSnapshot } from "../../src/features/scroll-capture/api";
import {
  hudControls,
  hudKeyAction,
  hudTexts,
  type HudAction,
  type HudContext,
  type HudControls,
} from "../../src/features/scroll-capture/hudNotice";
import { translator } from "../../src/i18n/catalogue";

describe("control bar view", () => {
  const en = translator("en_US");
  const zh = translator("zh_CN");
  const base: ScrollCaptureSnapshot = { captureId: "scroll-1", revision: 4, phase: "capturing", frameCount: 5, capturedHeight: 900, region: { x: 0, y: 100, width: 800, height: 300 } };
  const context = (over: Partial<HudContext> = {}): HudContext => ({
    automaticCapture: true,
    keyboardControls: true,
    running: null,
    actionFailed: false,
    scaleFactor: 1,
    displayHeight: 1080,
    ...over,
  });
  const view = (s: Partial<ScrollCaptureSnapshot>, over: Partial<HudContext> = {}, t = en) => {
    const state = { ...base, ...s };
    const c = context(over);
    const controls = hudControls(state, c);
    return { controls, texts: hudTexts(state, c, controls, t) };
  };

  it("names the bar by its mode and phase, in both languages", () => {
    const cases: Array<[Partial<ScrollCaptureSnapshot>, boolean, typeof en, string]> = [
      [{}, true, en, "Auto · Capturing"],
      [{ phase: "paused" }, false, en, "Manual · Paused"],
      [{ regionMoving: true }, false, en, "Manual · Capturing additional content"],
      [{ phase: "paused", regionRevisitHint: "already_captured" }, true, en, "Auto · Area already captured"],
      [{}, true, zh, "自动滚动 · 截图中"],
      [{ phase: "paused" }, false, zh, "手动滚动 · 已暂停"],
      [{ phase: "finalizing" }, true, zh, "自动滚动 · 正在拼接"],
    ];
    for (const [s, automatic, t, name] of cases) expect(view(s, { automaticCapture: automatic }, t).texts.accessibleName).toBe(name);
    expect(view({ phase: "saving" }).texts.busy).toBe(true);
    expect(view({}, { running: "finish" }).texts.busy).toBe(true);
    expect(view({}).texts.busy).toBe(false);
  });

  it("shows the alignment title, styled as a warning, with its help and distance in page pixels", () => {
    const aligned = (kind: "ready" | "scroll_down" | "seeking_overlap", resumeRequested = false, region = base.region) =>
      view({ phase: "paused", region, alignment: { kind, referenceFrame: 4, overlapPercent: 37, distancePx: 301, resumeRequested } }, { scaleFactor: 2 });
    const cases: Array<[ReturnType<typeof aligned>, string, string]> = [
      [aligned("ready"), "Aligned; click Resume", "37% overlap with the latest confirmed frame 4. Capture can resume."],
      [aligned("ready", true), "Resuming; please wait", "37% overlap with the latest confirmed frame 4. Capture can resume. " + en("scroll_capture_alignment_waiting")],
      [aligned("scroll_down"), "↓ Drag the selection down", en("scroll_capture_alignment_drag_down_help", "4", "37", "151")],
      [aligned("scroll_down", false, { x: 0, y: 780, width: 800, height: 300 }), "↓ Scroll the page down", en("scroll_capture_alignment_down_help", "4", "37", "151")],
      [aligned("seeking_overlap"), "↑ Try scrolling page up", en("scroll_capture_alignment_seek_help")],
    ];
    for (const [v, detail, tooltip] of cases) {
      expect(v.texts.detail).toBe(detail);
      expect(v.texts.tooltip).toBe(tooltip);
      expect(v.texts.notice?.kind).toBe("alignment");
    }
    expect(cases[2][0].texts.tooltip).toContain("about 151 px below");
    // A requested resume waits: the button is off and the dot spins.
    expect(aligned("ready", true).controls.toggleEnabled).toBe(false);
    expect(aligned("ready", true).texts.spinner).toBe(true);
    // While the region moves the alignment is not shown.
    expect(view({ phase: "paused", regionMoving: true, alignment: { kind: "ready", referenceFrame: 1, resumeRequested: false } }).texts.notice).toBeNull();
  });

  it("shows the revisit text in place of the phase and the progress, with its help after the progress", () => {
    const cases: Array<[Partial<ScrollCaptureSnapshot>, string, string]> = [
      [{ regionRevisitHint: "already_captured" }, "Area already captured", en("scroll_capture_hud_revisiting_help")],
      [{ regionRevisitHint: "move_down" }, "Captured; drag box down", en("scroll_capture_hud_revisit_down_help")],
      [{ regionRevisitHint: "move_down", region: { x: 0, y: 780, width: 800, height: 300 } }, "Captured; scroll page down", en("scroll_capture_hud_revisit_scroll_down_help")],
    ];
    for (const [s, text, help] of cases) {
      const v = view({ phase: "paused", ...s });
      expect(v.texts.phaseLabel).toBe(text);
      expect(v.texts.detail).toBe(text);
      expect(v.texts.tooltip).toBe(`5 frames · 900 px · ${help}`);
    }
    expect(view({ regionRevisitHint: "already_captured" }).texts.revisit).toBeNull();  // only while paused
    expect(zh("scroll_capture_hud_revisit_down")).toBe("已截过，请下移选框");
  });

  it("enables each control only in the states that allow it", () => {
    const error = (recoverable: boolean, canSavePartial: boolean) => ({ phase: "error", error: { kind: "stitch_failed", recoverable, canSavePartial } });
    const cases: Array<[string, Partial<ScrollCaptureSnapshot>, Partial<HudContext>, [boolean, boolean, boolean, boolean, boolean]]> = [
      // [toggle, finish, cancel, shows resume, keys]
      ["capturing", {}, {}, [true, true, true, false, true]],
      ["paused", { phase: "paused" }, {}, [true, true, true, true, true]],
      ["no frame yet", { frameCount: 0 }, {}, [true, false, true, false, true]],
      ["moving", { phase: "paused", regionMoving: true }, {}, [false, false, true, true, false]],
      ["recoverable error", error(true, false), {}, [true, false, true, true, true]],
      ["saveable error", error(false, true), {}, [false, true, true, false, true]],
      ["final error", error(false, false), {}, [false, false, true, false, false]],
      ["stitching", { phase: "finalizing" }, {}, [false, false, false, false, false]],
      ["completed", { phase: "completed" }, {}, [false, false, false, false, false]],
      ["manual capture", {}, { automaticCapture: false }, [true, true, true, false, false]],
      ["keys not grabbed", {}, { keyboardControls: false }, [true, true, true, false, false]],
    ];
    for (const [name, s, over, want] of cases) {
      const c = view({ keyboardControls: true, ...s }, over).controls;
      expect([c.toggleEnabled, c.finishEnabled, c.cancelEnabled, c.showsResume, c.keysActive], name).toEqual(want);
    }
  });

  it("acts on Space, Escape and Enter only unmodified, on a first press, with no action running", () => {
    const key = (k: string, over: Partial<KeyboardEvent> = {}) => ({ key: k, code: k === " " ? "Space" : k, repeat: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...over });
    const on = view({}).controls;
    const cases: Array<[string, ReturnType<typeof key>, HudControls, HudAction | null, HudAction | null]> = [
      ["Space pauses", key(" "), on, null, "toggle"],
      ["Escape finishes", key("Escape"), on, null, "finish"],
      ["Enter finishes", key("Enter"), on, null, "finish"],
      ["Ctrl+Enter", key("Enter", { ctrlKey: true }), on, null, null],
      ["Ctrl+Space", key(" ", { ctrlKey: true }), on, null, null],
      ["Shift+Escape", key("Escape", { shiftKey: true }), on, null, null],
      ["Alt+Space", key(" ", { altKey: true }), on, null, null],
      ["Meta+Escape", key("Escape", { metaKey: true }), on, null, null],
      ["a repeat", key(" ", { repeat: true }), on, null, null],
      ["an action running", key("Escape"), on, "toggle", null],
      ["manual capture", key(" "), view({}, { automaticCapture: false }).controls, null, null],
      ["Escape with nothing to finish", key("Escape"), view({ frameCount: 0 }).controls, null, null],
      ["another key", key("Tab"), on, null, null],
    ];
    for (const [name, e, controls, running, want] of cases) expect(hudKeyAction(e, controls, running), name).toBe(want);
  });

  it("colours the status dot by phase, danger after a failed action", () => {
    const cases: Array<[Partial<ScrollCaptureSnapshot>, Partial<HudContext>, string]> = [
      [{}, {}, "primary"],
      [{ phase: "completed" }, {}, "primary"],
      [{ phase: "paused" }, {}, "warning"],
      [{ phase: "partial" }, {}, "warning"],
      [{ phase: "error", error: { kind: "unknown", recoverable: false, canSavePartial: false } }, {}, "danger"],
      [{}, { actionFailed: true }, "danger"],
      [{ phase: "ready" }, {}, "secondary"],
    ];
    for (const [s, over, tone] of cases) expect(view(s, over).texts.tone).toBe(tone);
  });

  it("offers the input permission settings as a link while paused for it", () => {
    const v = view({ phase: "paused", error: { kind: "unknown", recoverable: true, canSavePartial: false, detail: "automatic_scroll_input_permission_required" } });
    expect(v.texts.notice?.permission).toBe(true);
    expect(v.texts.detail).toBe("Allow Accessibility");
  });
});

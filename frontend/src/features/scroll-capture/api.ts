// The commands the scroll-capture selector calls; each names the capture it belongs to.
import { command, getCurrentWindow, listen } from "../../ipc";

export interface ScrollRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ScrollCaptureError {
  kind: string;
  recoverable: boolean;
  canSavePartial: boolean;
  detail?: string | null;
}

export interface ScrollCaptureAlignment {
  kind: "seeking_overlap" | "scroll_down" | "ready";
  referenceFrame: number;
  resumeRequested: boolean;
  overlapPercent?: number | null;
  distancePx?: number | null;
}

export interface ScrollCaptureSnapshot {
  captureId: string;
  revision: number;
  phase: string;
  frameCount?: number;
  capturedHeight?: number | null;
  region?: ScrollRegion | null;
  regionMoving?: boolean;
  regionRevisitHint?: "already_captured" | "move_down" | null;
  alignment?: ScrollCaptureAlignment | null;
  keyboardControls?: boolean;
  error?: ScrollCaptureError | null;
}

/** A capture window's ready report; the answer names the language its texts are shown in. */
export interface CaptureWindowReady {
  language: string;
}

/** The control bar's ready report also gives the display it moves the region on. */
export interface HudWindowReady extends CaptureWindowReady {
  scaleFactor?: number | null;
  displayHeight?: number;
  /** The capture scrolls by itself; Space and Escape then control it. */
  automaticCapture?: boolean;
}

/** The selector's ready report also gives the smallest region the confirmation accepts. */
export interface SelectorWindowReady extends CaptureWindowReady {
  minRegionWidth?: number;
  minRegionHeight?: number;
}

export const scrollSelectorReady = command<{ captureId: string }, SelectorWindowReady>("scroll_capture_selector_ready");
export const confirmScrollRegion = command<{ captureId: string; expectedRevision: number; region: ScrollRegion }, ScrollCaptureSnapshot>(
  "scroll_capture_confirm_region",
);
export const cancelScrollCapture = command<{ captureId: string; expectedRevision: number; source: "selector" | "hud" | "frame" }, ScrollCaptureSnapshot>(
  "scroll_capture_cancel",
);
export const onScrollCaptureState = (on: (s: ScrollCaptureSnapshot) => void) =>
  listen<ScrollCaptureSnapshot>("scroll-capture-state-changed", (e) => on(e.payload));
export const scrollHudReady = command<{ captureId: string }, HudWindowReady>("scroll_capture_hud_ready");
type Control = { captureId: string; expectedRevision: number };
export const pauseScrollCapture = command<Control, ScrollCaptureSnapshot>("scroll_capture_pause");
export const resumeScrollCapture = command<Control, ScrollCaptureSnapshot>("scroll_capture_resume");
export const finishScrollCapture = command<Control, ScrollCaptureSnapshot>("scroll_capture_finish");
export const openInputPermissionSettings = command<void, unknown>("open_scroll_capture_input_permission_settings");
export const moveScrollRegion = command<Control & { y: number }, ScrollCaptureSnapshot>("scroll_capture_move_region");
/** Lets the user drag the control bar's own window aside. */
export const dragCaptureWindow = () => getCurrentWindow().startDragging();

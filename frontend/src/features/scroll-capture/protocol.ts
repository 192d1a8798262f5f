// What the scroll-capture windows and the back end agree on: phases, labels, the state
// event, command names, and the checks every snapshot and window context passes before a
// window believes it. The back end decides; a window only keeps the newest valid state.
import { isLanguage } from "../../i18n/catalogue";
import type { ScrollCaptureSnapshot, ScrollRegion } from "./api";

export const SCROLL_CAPTURE_PHASES = [
  "selecting", "ready", "capturing", "paused", "finalizing", "saving", "completed", "partial", "error", "cancelled",
] as const;
export type ScrollCapturePhase = (typeof SCROLL_CAPTURE_PHASES)[number];

export const SCROLL_CAPTURE_WINDOW_LABELS = {
  selector: "scroll-capture-selector",
  hud: "scroll-capture-hud",
  framePrefix: "scroll-capture-frame-",
} as const;

export const SCROLL_CAPTURE_EVENTS = { stateChanged: "scroll-capture-state-changed" } as const;

export const SCROLL_CAPTURE_COMMANDS = {
  getWindowContext: "get_scroll_capture_window_context",
  readSelectorPreview: "read_scroll_capture_selector_preview_binary",
  selectorReady: "scroll_capture_selector_ready",
  hudReady: "scroll_capture_hud_ready",
  cancelActiveForReplacement: "cancel_active_scroll_capture_for_replacement",
  confirmRegion: "scroll_capture_confirm_region",
  moveRegion: "scroll_capture_move_region",
  pause: "scroll_capture_pause",
  resume: "scroll_capture_resume",
  finish: "scroll_capture_finish",
  cancel: "scroll_capture_cancel",
} as const;

export type ScrollWindowRole = "selector" | "hud" | "frame";

export interface ScrollCaptureWindowContext {
  role: ScrollWindowRole;
  state: ScrollCaptureSnapshot;
  scaleFactor?: number;
  displayWidth?: number | null;
  displayHeight?: number | null;
  minRegionWidth?: number | null;
  minRegionHeight?: number | null;
  initialRegion?: ScrollRegion | null;
  language?: string | null;
  automaticCapture?: boolean | null;
}

const PARTIAL_REASONS = [
  "capture_limit_reached", "content_changed", "frame_source_lost", "low_match_confidence", "no_overlap",
  "stitch_failed", "user_finished_early", "unknown",
];
const ERROR_KINDS = [
  "capture_permission_denied", "frame_capture_failed", "frame_source_lost", "invalid_region", "save_failed",
  "stitch_failed", "window_closed", "unknown",
];

type Bag = Record<string, unknown>;
const isObject = (v: unknown): v is Bag => typeof v === "object" && v !== null && !Array.isArray(v);
const isCount = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0;
const isPositive = (v: unknown): v is number => Number.isInteger(v) && (v as number) > 0;
const absentOrBool = (v: unknown) => v === undefined || typeof v === "boolean";
const absent = (v: unknown) => v === undefined || v === null;

/** The role a window label names, or null for a label no capture window has. */
export function scrollWindowRole(label: string): ScrollWindowRole | null {
  const { selector, hud, framePrefix } = SCROLL_CAPTURE_WINDOW_LABELS;
  if (label === selector || label.startsWith(`${selector}-scroll-`)) return "selector";
  if (label === hud || label.startsWith(`${hud}-scroll-`)) return "hud";
  if (label.startsWith(framePrefix)) return "frame";
  return null;
}

export function isScrollRegion(v: unknown): v is ScrollRegion {
  return isObject(v) && isCount(v.x) && isCount(v.y) && isPositive(v.width) && isPositive(v.height);
}

function isResult(v: unknown): v is Bag {
  if (!isObject(v)) return false;
  if (typeof v.path !== "string" || v.path === "") return false;
  if (![v.assetFilePk, v.width, v.height, v.frameCount].every(isPositive)) return false;
  if (v.status !== "complete" && v.status !== "partial") return false;
  if (v.partialReason !== null && !PARTIAL_REASONS.includes(v.partialReason as string)) return false;
  return (v.partialReason === null) === (v.status === "complete");
}

function isSessionError(v: unknown): v is Bag {
  return (
    isObject(v) &&
    ERROR_KINDS.includes(v.kind as string) &&
    typeof v.recoverable === "boolean" &&
    typeof v.canSavePartial === "boolean" &&
    (absent(v.detail) || typeof v.detail === "string")
  );
}

function isAlignment(v: unknown): boolean {
  return (
    isObject(v) &&
    ["seeking_overlap", "scroll_down", "ready"].includes(v.kind as string) &&
    isPositive(v.referenceFrame) &&
    typeof v.resumeRequested === "boolean" &&
    (v.overlapPercent === null || v.overlapPercent === undefined || (isCount(v.overlapPercent) && v.overlapPercent <= 100)) &&
    (v.distancePx === null || v.distancePx === undefined || isCount(v.distancePx))
  );
}

export function isScrollCaptureState(v: unknown): v is ScrollCaptureSnapshot {
  if (!isObject(v)) return false;
  if (typeof v.captureId !== "string" || v.captureId === "" || !isCount(v.revision)) return false;
  if (!SCROLL_CAPTURE_PHASES.includes(v.phase as ScrollCapturePhase)) return false;
  if (!absentOrBool(v.keyboardControls) || !absentOrBool(v.regionMoving)) return false;
  if (!absent(v.regionRevisitHint) && v.regionRevisitHint !== "already_captured" && v.regionRevisitHint !== "move_down") return false;
  if (!absent(v.region) && !isScrollRegion(v.region)) return false;
  if (!absent(v.alignment) && !isAlignment(v.alignment)) return false;
  if (!absent(v.result) && !isResult(v.result)) return false;
  if (!absent(v.error) && !isSessionError(v.error)) return false;
  if (!isCount(v.frameCount)) return false;
  if (!absent(v.capturedHeight) && !isCount(v.capturedHeight)) return false;
  const result = absent(v.result) ? null : (v.result as Bag);
  const error = absent(v.error) ? null : (v.error as Bag);
  switch (v.phase) {
    case "completed":
      return result?.status === "complete" && !error;
    case "partial":
      return result?.status === "partial" && !error;
    case "error":
      return !!error && !result;
    case "paused":
      return !result && (!error || error.recoverable === true);
    default:
      return !result && !error;
  }
}

export function isScrollCaptureWindowContext(v: unknown): v is ScrollCaptureWindowContext {
  if (!isObject(v) || !isScrollCaptureState(v.state)) return false;
  if (v.scaleFactor !== undefined && !(typeof v.scaleFactor === "number" && Number.isFinite(v.scaleFactor) && v.scaleFactor > 0)) return false;
  if (!absent(v.language) && !isLanguage(v.language)) return false;
  if (v.role === "frame") return true;
  if (v.role === "hud") return typeof v.automaticCapture === "boolean" && (absent(v.displayHeight) || isPositive(v.displayHeight));
  if (v.role === "selector") {
    return (
      v.scaleFactor !== undefined &&
      [v.displayWidth, v.displayHeight, v.minRegionWidth, v.minRegionHeight].every(isPositive) &&
      (absent(v.initialRegion) || isScrollRegion(v.initialRegion))
    );
  }
  return false;
}

const NEXT: Record<ScrollCapturePhase, readonly ScrollCapturePhase[]> = {
  selecting: ["selecting", "ready", "error", "cancelled"],
  ready: ["selecting", "ready", "capturing", "paused", "finalizing", "error", "cancelled"],
  capturing: ["capturing", "paused", "finalizing", "error", "cancelled"],
  paused: ["capturing", "paused", "finalizing", "error", "cancelled"],
  finalizing: ["finalizing", "saving", "error"],
  saving: ["saving", "completed", "partial", "error"],
  completed: [],
  partial: [],
  cancelled: [],
  error: ["selecting", "ready", "capturing", "paused", "finalizing", "saving", "error", "cancelled"],
};

/** The state a window keeps when `next` arrives: next only when it is a newer, allowed step of the same capture. */
export function mergeScrollCaptureState(current: ScrollCaptureSnapshot, next: unknown): ScrollCaptureSnapshot {
  if (!isScrollCaptureState(next)) return current;
  if (next.captureId !== current.captureId || next.revision <= current.revision) return current;
  if (!NEXT[current.phase as ScrollCapturePhase]?.includes(next.phase as ScrollCapturePhase)) return current;
  if ((next.frameCount ?? 0) < (current.frameCount ?? 0)) return current;
  if (typeof next.capturedHeight === "number" && typeof current.capturedHeight === "number" && next.capturedHeight < current.capturedHeight)
    return current;
  const result = (next as { result?: { frameCount: number } | null }).result;
  if (result && result.frameCount !== next.frameCount) return current;
  return next;
}

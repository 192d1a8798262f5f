// What the control bar shows and allows for one state snapshot: which buttons act, the phase
// label or the revisit text, the notice the back end's error detail or alignment asks for, the
// detail line with its tooltip, and the bar's accessible name. The bar decides nothing itself.
import type { Translator } from "../../i18n/catalogue";
import type { MessageKey } from "../../i18n/generated/messageKeys";
import type { ScrollCaptureSnapshot } from "./api";

export interface HudNotice {
  text: MessageKey;
  help?: MessageKey;
  /** An alignment title is a warning, read out politely; anything else an error, read out at once. */
  kind: "alignment" | "error";
  /** The notice is the link that opens the input permission settings. */
  permission?: boolean;
}

export function hudNotice(state: ScrollCaptureSnapshot, actionFailed: boolean, canMoveDown: boolean, enterFinishes = false): HudNotice | null {
  if (actionFailed) return { text: "scroll_capture_hud_action_failed", kind: "error" };
  if (state.regionMoving) return null;
  const detail = state.error?.detail;
  if (state.phase === "paused") {
    if (detail === "automatic_scroll_input_permission_required")
      return { text: "scroll_capture_hud_input_permission", help: "scroll_capture_input_permission_help", kind: "error", permission: true };
    if (detail === "automatic_scroll_target_unavailable") return { text: "scroll_capture_hud_target_unavailable", kind: "error" };
    const title = alignmentTitle(state, canMoveDown);
    if (title) return { text: title, kind: "alignment" };
    if (detail === "scroll_alignment_lost") return { text: "scroll_capture_hud_alignment_lost", kind: "error" };
    if (detail === "automatic_scroll_no_motion") {
      // Most often the page has ended: said as such, with the way to finish; the pause stays.
      return {
        text: enterFinishes ? "scroll_capture_hud_end_reached" : "scroll_capture_hud_end_reached_click",
        help: canMoveDown ? "scroll_capture_hud_no_motion_drag_help" : "scroll_capture_hud_no_motion_help",
        kind: "alignment",
      };
    }
  }
  if (detail === "scroll_region_move_unaligned")
    return { text: "scroll_capture_hud_move_unaligned", help: "scroll_capture_hud_move_unaligned_help", kind: "error" };
  if (detail === "scroll_capture_limit_reached") return { text: "scroll_capture_hud_limit", help: "scroll_capture_hud_limit_help", kind: "error" };
  return null;
}

/** Where a paused capture stands against what it already holds, while the region is not moving. */
function alignmentTitle(state: ScrollCaptureSnapshot, canMoveDown: boolean): MessageKey | null {
  const a = state.phase === "paused" && !state.regionMoving ? state.alignment : null;
  if (!a) return null;
  if (a.kind === "ready") return a.resumeRequested ? "scroll_capture_alignment_resuming" : "scroll_capture_alignment_ready";
  if (a.kind === "scroll_down") return canMoveDown ? "scroll_capture_alignment_drag_down" : "scroll_capture_alignment_down";
  if (a.kind === "seeking_overlap") return "scroll_capture_alignment_seek";
  return null;
}

export type HudAction = "toggle" | "finish" | "cancel";

export interface HudContext {
  automaticCapture: boolean;
  keyboardControls: boolean;
  running: HudAction | null;
  actionFailed: boolean;
  scaleFactor: number;
  displayHeight?: number;
}

export interface HudControls {
  working: boolean;
  moving: boolean;
  toggleEnabled: boolean;
  finishEnabled: boolean;
  cancelEnabled: boolean;
  moveEnabled: boolean;
  canMoveDown: boolean;
  showsResume: boolean;
  keysActive: boolean;
  waitingForResume: boolean;
}

export function hudControls(state: ScrollCaptureSnapshot, c: HudContext): HudControls {
  const phase = state.phase;
  const moving = state.regionMoving === true;
  const live = phase === "capturing" || phase === "paused";
  const working = phase === "finalizing" || phase === "saving";
  const ended = phase === "completed" || phase === "partial" || phase === "cancelled";
  const recoverable = phase === "error" && state.error?.recoverable === true;
  const saveable = phase === "error" && state.error?.canSavePartial === true;
  const waitingForResume = state.alignment?.resumeRequested === true;
  const frames = state.frameCount ?? 0;
  const toggleEnabled = !moving && !waitingForResume && (live || recoverable);
  // The back end refuses to finish a capture that has no frame yet.
  const finishEnabled = !moving && ((live && frames > 0) || saveable);
  const moveEnabled = frames > 0 && live && c.running === null;
  const region = state.region;
  const canMoveDown = moveEnabled && !!region && !!c.displayHeight && region.y + region.height < c.displayHeight;
  return {
    working,
    moving,
    toggleEnabled,
    finishEnabled,
    cancelEnabled: !working && !ended,
    moveEnabled,
    canMoveDown,
    showsResume: phase === "paused" || recoverable,
    keysActive: c.automaticCapture && c.keyboardControls && (toggleEnabled || finishEnabled),
    waitingForResume,
  };
}

export interface HudTexts {
  phaseLabel: string;
  revisit: string | null;
  notice: HudNotice | null;
  detail: string;
  tooltip: string;
  accessibleName: string;
  busy: boolean;
  tone: "primary" | "warning" | "danger" | "secondary";
  spinner: boolean;
}

export function hudTexts(state: ScrollCaptureSnapshot, c: HudContext, controls: HudControls, t: Translator): HudTexts {
  const frames = String(state.frameCount ?? 0);
  const progress =
    state.capturedHeight != null ? t("scroll_capture_hud_progress", frames, String(state.capturedHeight)) : t("scroll_capture_hud_frames", frames);
  const revisitKeys = revisitTexts(state, controls.canMoveDown);
  const revisit = revisitKeys ? t(revisitKeys.text) : null;
  const phaseLabel = controls.moving ? t("scroll_capture_hud_moving") : revisit ?? t(`scroll_capture_hud_${state.phase}` as MessageKey);
  const notice = hudNotice(state, c.actionFailed, controls.canMoveDown, c.keyboardControls);
  const detail = notice ? t(notice.text) : revisit ?? progress;

  const a = state.alignment;
  const alignment = notice?.kind === "alignment" && !c.actionFailed && a ? a : null;
  let tooltip: string;
  if (c.actionFailed) tooltip = t("scroll_capture_hud_action_failed");
  else if (controls.moving) tooltip = t("scroll_capture_hud_moving");
  else if (alignment) {
    const frame = String(alignment.referenceFrame);
    const percent = String(alignment.overlapPercent ?? 0);
    const distance = String(Math.max(1, Math.round((alignment.distancePx ?? 0) / (c.scaleFactor > 0 ? c.scaleFactor : 1))));
    const help =
      alignment.kind === "ready"
        ? t("scroll_capture_alignment_ready_help", frame, percent)
        : alignment.kind === "scroll_down"
          ? t(controls.canMoveDown ? "scroll_capture_alignment_drag_down_help" : "scroll_capture_alignment_down_help", frame, percent, distance)
          : t("scroll_capture_alignment_seek_help");
    tooltip = alignment.resumeRequested ? `${help} ${t("scroll_capture_alignment_waiting")}` : help;
  } else if (revisitKeys) tooltip = `${progress} · ${t(revisitKeys.help)}`;
  else if (notice?.help && !notice.permission) tooltip = t(notice.help);
  else tooltip = detail;

  const mode = t(c.automaticCapture ? "scroll_capture_hud_automatic" : "scroll_capture_hud_manual");
  const phase = state.phase;
  const tone =
    phase === "error" || c.actionFailed
      ? "danger"
      : phase === "capturing" || phase === "completed"
        ? "primary"
        : phase === "paused" || phase === "partial"
          ? "warning"
          : "secondary";
  return {
    phaseLabel,
    revisit,
    notice,
    detail,
    tooltip,
    accessibleName: `${mode} · ${phaseLabel}`,
    busy: controls.working || controls.moving || c.running !== null,
    tone,
    spinner: controls.working || controls.moving || (phase === "paused" && controls.waitingForResume),
  };
}

/** The revisit text and its help while a paused capture shows an area it already holds. */
function revisitTexts(state: ScrollCaptureSnapshot, canMoveDown: boolean): { text: MessageKey; help: MessageKey } | null {
  if (state.phase !== "paused" || state.regionMoving) return null;
  if (state.regionRevisitHint === "already_captured")
    return { text: "scroll_capture_hud_revisiting", help: "scroll_capture_hud_revisiting_help" };
  if (state.regionRevisitHint === "move_down")
    return canMoveDown
      ? { text: "scroll_capture_hud_revisit_down", help: "scroll_capture_hud_revisit_down_help" }
      : { text: "scroll_capture_hud_revisit_scroll_down", help: "scroll_capture_hud_revisit_scroll_down_help" };
  return null;
}

/** Space pauses or resumes and Escape or Enter finishes, only unmodified, first presses, with no action running. */
export function hudKeyAction(
  e: { key: string; code?: string; repeat: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean },
  controls: HudControls,
  running: HudAction | null,
): HudAction | null {
  if (!controls.keysActive || running !== null || e.repeat || e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return null;
  if ((e.key === " " || e.code === "Space") && controls.toggleEnabled) return "toggle";
  if ((e.key === "Escape" || e.key === "Enter") && controls.finishEnabled) return "finish";
  return null;
}

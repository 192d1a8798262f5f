// What the control bar's detail line says beside the progress: the last failed action, or
// what the back end's error detail asks of the user, with its longer help.
import type { MessageKey } from "../../i18n/generated/messageKeys";
import type { ScrollCaptureSnapshot } from "./api";

export interface HudNotice {
  text: MessageKey;
  help?: MessageKey;
}

export function hudNotice(state: ScrollCaptureSnapshot, actionFailed: boolean, canMoveDown: boolean): HudNotice | null {
  if (actionFailed) return { text: "scroll_capture_hud_action_failed" };
  if (state.regionMoving) return null;
  const detail = state.error?.detail;
  if (state.phase === "paused") {
    if (detail === "automatic_scroll_target_unavailable") return { text: "scroll_capture_hud_target_unavailable" };
    if (detail === "scroll_alignment_lost") return { text: "scroll_capture_hud_alignment_lost" };
    if (detail === "automatic_scroll_no_motion") {
      return canMoveDown
        ? { text: "scroll_capture_alignment_drag_down", help: "scroll_capture_hud_no_motion_drag_help" }
        : { text: "scroll_capture_hud_no_motion", help: "scroll_capture_hud_no_motion_help" };
    }
  }
  if (detail === "scroll_region_move_unaligned") return { text: "scroll_capture_hud_move_unaligned", help: "scroll_capture_hud_move_unaligned_help" };
  if (detail === "scroll_capture_limit_reached") return { text: "scroll_capture_hud_limit", help: "scroll_capture_hud_limit_help" };
  return null;
}

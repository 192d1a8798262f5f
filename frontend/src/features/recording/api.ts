// The recording HUD window's commands: it reads, acknowledges and acts on the snapshots the main
// window publishes (recording-session/api.ts).
import { command } from "../../ipc";
import type { HudSnapshot } from "../../recording-session/recordingSession";

export const getRecordingHud = command<void, HudSnapshot | null>("get_screenshot_recording_hud");
export const showRecordingHud = command<{ epoch: number; revision: number }, null>("show_screenshot_recording_hud");
export const recordingAction = command<{ action: string; sessionId: string }, null>("screenshot_recording_action");

/** Which shortcuts failed to register at start; null when all did. */
export { getShortcutRegistrationNotice, type ShortcutNotice as RegistrationNotice } from "../../desktop/api";

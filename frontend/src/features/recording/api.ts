// The recording HUD's commands: the main window publishes snapshots, the HUD window reads,
// acknowledges and acts on them.
import { command } from "../../ipc";
import type { HudSnapshot } from "./recordingSession";

export const updateRecordingHud = command<{ snapshot: HudSnapshot }, null>("update_screenshot_recording_hud");
export const getRecordingHud = command<void, HudSnapshot | null>("get_screenshot_recording_hud");
export const showRecordingHud = command<{ epoch: number; revision: number }, null>("show_screenshot_recording_hud");
export const recordingAction = command<{ action: string; sessionId: string }, null>("screenshot_recording_action");

/** Which shortcuts failed to register at start; null when all did. */
export { getShortcutRegistrationNotice, type ShortcutNotice as RegistrationNotice } from "../../desktop/api";

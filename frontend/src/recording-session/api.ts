// The main window publishes the recording session to the HUD window as snapshots.
import { command } from "../ipc";
import type { HudSnapshot } from "./recordingSession";

export const updateRecordingHud = command<{ snapshot: HudSnapshot }, null>("update_screenshot_recording_hud");

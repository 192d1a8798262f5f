// The recording session of the main window: what each capture and input adds while recording
// runs, and its publishing to the HUD window as snapshots (the HUD's buttons come back as actions).
export { installRecordingHud, recordingSession } from "./hudPublisher";
export type { HudPublisher } from "./hudPublisher";
export type { HudSettings } from "./recordingSession";

// What other features may use of recording; everything else in the folder is its own.
export { RecordingHudView } from "./RecordingHudView";
export { installRecordingHud, recordingSession } from "./hudPublisher";
export type { HudPublisher } from "./hudPublisher";
export type { HudSettings } from "./recordingSession";
export { installRecordingController, toggleRecording } from "./recordingController";
export type { RecordingSettings } from "./recordingController";
export { RecordingPanel } from "./RecordingPanel";

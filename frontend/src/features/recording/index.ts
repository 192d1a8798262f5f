// What other features may use of recording; everything else in the folder is its own.
export { RecordingHudView } from "./RecordingHudView";
export { installRecordingController, toggleRecording } from "./recordingController";
export type { RecordingSettings } from "./recordingController";
export { RecordingPanel } from "./RecordingPanel";

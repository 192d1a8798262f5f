// What the settings dialog uses of the privacy tab's panels.
export { BatchPanel } from "./BatchPanel";
export { RecordsPanel } from "./RecordsPanel";
export { TaggingPanel } from "./TaggingPanel";
export type { PrivacySubtab } from "./panelProps";
export { modelStatus, privacyOverview, type ModelStatus } from "./api";

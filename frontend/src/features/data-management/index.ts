// What the settings dialog uses of the Data tab's panels.
export { CleanupPanel } from "./CleanupPanel";
export { DeletionPanel } from "./DeletionPanel";
export { ExportPanel } from "./ExportPanel";
export { MirrorPanel } from "./MirrorPanel";
export { RetentionPanel } from "./RetentionPanel";
export { StoragePanel } from "./StoragePanel";
export { useDataTasks } from "./dataTask";
export type { DataSubtab, DataTask } from "./panelProps";

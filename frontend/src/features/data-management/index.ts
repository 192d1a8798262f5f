// What the settings dialog uses of the Data tab's panels.
export { CleanupPanel } from "./CleanupPanel";
export { ExportPanel } from "./ExportPanel";
export { StoragePanel } from "./StoragePanel";

// What other features may use of lan sync; everything else in the folder is its own.
export { IncomingFiles } from "./IncomingFiles";
export { ReceivedMarker } from "./ReceivedMarker";
export { installLanClipboardNotices } from "./clipboardNotices";
export { markReceived, observeSyncSession } from "./receivedMarkers";
export { entriesWithout, idsWithout, useSyncArchivedLeaveSelection } from "./syncArchived";
export { useLanSyncButton } from "./useLanSyncButton";
export { useSyncStatus } from "./useSyncStatus";
export { syncErrorText } from "./syncErrors";
export type { LanSyncStatus } from "./api";

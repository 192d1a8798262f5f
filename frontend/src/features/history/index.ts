// What other features may use of history; everything else in the folder is its own.
export { getImageHistoryItem } from "./api";
export type { ImageHistoryItem } from "./historyPaging";
export { HistoryRecordHeader } from "./HistoryRecordHeader";
export { parentFolder } from "./api";
export { historyWritesRefused, reloadFailedHistory } from "./historyGate";
export { imageSummary, isPrivateRecord } from "./historyPaging";
export { closeOpenedRecord, openHistoryRecord, openedHistory, replaceOpenedRecord, useOpenedConcealment } from "./historyResult";
export { KindHistoryList } from "./KindHistoryList";

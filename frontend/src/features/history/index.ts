// What other features may use of history; everything else in the folder is its own.
export { getImageHistoryItem } from "./api";
export type { ImageHistoryItem } from "./historyPaging";
export { HistoryRecordHeader } from "./HistoryRecordHeader";
export { closeOpenedRecord, openHistoryRecord, openedHistory, replaceOpenedRecord, useOpenedConcealment } from "./historyResult";
export { KindHistoryList } from "./KindHistoryList";

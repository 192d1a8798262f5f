// What other features may use of history; everything else in the folder is its own.
export { getImageHistoryItem } from "./api";
export { KindHistoryList } from "./KindHistoryList";

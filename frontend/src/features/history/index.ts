// What other features use of the history lists: reading an image record's row.
export { getImageHistoryItem } from "./api";
export type { ImageHistoryItem } from "./historyPaging";

// What other features use of the content browser: the record commands and the types of records,
// groups and reviewed writes.
export {
  deleteHistoryRecords,
  deletePasteSnippet,
  deletePathReference,
  deleteRecordsWithFiles,
  getContentRecordsCommand,
  type AiReview,
  type ContentGroupInfo,
  type GroupMutation,
} from "./api";
export type { ContentReference } from "./contentReference";
export { showUndoToast } from "./operationFeedback";

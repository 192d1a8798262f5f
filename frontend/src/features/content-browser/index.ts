// What other features use of the content browser: the record commands and the reviewed write.
export {
  deleteHistoryRecords,
  deletePasteSnippet,
  deletePathReference,
  deleteRecordsWithFiles,
  getContentRecordsCommand,
  mutateContentGroupCommand,
  queryContentGroupsCommand,
  type AiReview,
} from "./api";
export type { ContentReference } from "./contentReference";

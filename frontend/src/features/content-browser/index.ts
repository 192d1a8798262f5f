// What other features may use of content browser; everything else in the folder is its own.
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
export type { ContentItem, ContentReference } from "./contentReference";
export { displayPath } from "./contentReference";
export { showUndoToast } from "./operationFeedback";
export { DeleteConfirm } from "./DeleteConfirm";
export type { DeleteRequest } from "./DeleteConfirm";
export { GroupPreviewHost } from "./GroupPreviewOverlay";
export { Highlighted } from "./Highlighted";
export { RecordTime } from "./RecordTime";
export { actionFailureText, broadcastContentChange, isCancellation, mutateContentGroup, restorePins, reviewedWrite, setScopeFavorite, setScopePins, showDeleteReport } from "./api";
export { deleteRecord, setRecordFavorite, setScopeArchive } from "./api";
export type { DeleteWithFilesAnswer } from "./api";
export type { ChangeTarget } from "./contentReference";
export { closeGroupPreview, openGroupPreview } from "./groupPreview";
export { dragSelection, rangeKeys } from "./listRules";
export { escapeLeavesSelection } from "./selectionKeys";
export { useDragSelection } from "./useDragSelection";
export { copyRecordImage, copyScope, queryRecordPins, revealRecordFile } from "./api";
export { annotationEditorGuard, guardedDelete, imageDeleteGuard, setAnnotationEditorQuery, setPreDeleteHook } from "./deleteGuards";
export { sharedPageCache } from "./pageCache";

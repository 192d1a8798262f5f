// What the record list views share: selection and paging rules, highlights, record times, the
// delete confirmation, the page cache, the window's content revision, the image list's paging
// rules, the record menu (its items, rules and the menu itself), the preview state, copying a
// record and loading its image, and a record's one-line text. The date, text and tag filters
// (with the date picker) are imported from ./RecordFilters by the views that show them.
export { DeleteConfirm } from "./DeleteConfirm";
export type { DeleteRequest } from "./DeleteConfirm";
export { Highlighted } from "./Highlighted";
export { RecordTime } from "./RecordTime";
export { dragSelection, rangeKeys } from "./listRules";
export { escapeLeavesSelection } from "./selectionKeys";
export { useDragSelection } from "./useDragSelection";
export { sharedPageCache } from "./pageCache";
export type { ImageHistoryItem } from "./historyPaging";
export type { MenuItem } from "./recordMenu";
export { requestRecordNote } from "./recordMenu";
export { copyFiles, copyImage, copyRecognizedText, copyText } from "./copy";
export { useImageUrl } from "./imageLoader";
export { referenceLocations } from "./pathReference";
export { PEEK_DELAY_MS, closePreview, dropPreviewRecord, hoverPreview, keepPreview, leavePreview, leavePreviewForFocus, peekPreview, pinPreview, previewState, updatePreviewRecord, usePreview } from "./previewStore";
export type { PreviewTarget } from "./previewStore";
export { RecordContextMenu, RecordMoreButton } from "./RecordMenu";
export { recordPreviewText } from "./recordLine";
export { dayBounds, type DayRange } from "./archiveBounds";

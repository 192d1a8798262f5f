// What other features may use of record preview; everything else in the folder is its own.
export { ImageRecordPane } from "./ImageRecordPane";
export type { ImageRecordLike } from "./ImageRecordPane";
export { OriginalImageViewer } from "./OriginalImageViewer";
export { PathReferencePane } from "./PathReferencePane";
export type { PathItemLike } from "./PathReferencePane";
export { RecordPreviewOverlay } from "./RecordPreviewOverlay";
export { TextSnippetPane } from "./TextSnippetPane";
export type { PasteLike } from "./TextSnippetPane";
export { copyImage, copyText } from "./copy";
export { useImageUrl } from "./imageLoader";
export { referenceLocations } from "./pathReference";
export { PEEK_DELAY_MS, closePreview, dropPreviewRecord, hoverPreview, keepPreview, leavePreview, peekPreview, pinPreview, previewState, updatePreviewRecord, usePreview } from "./previewStore";
export type { PreviewTarget } from "./previewStore";

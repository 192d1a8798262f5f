// What other features may use of record preview; everything else in the folder is its own.
export { ImageRecordPane } from "./ImageRecordPane";
export type { ImageRecordLike } from "./ImageRecordPane";
export { OriginalImageViewer } from "./OriginalImageViewer";
export { PathReferencePane } from "./PathReferencePane";
export type { PathItemLike } from "./PathReferencePane";
export { RecordPreviewOverlay } from "./RecordPreviewOverlay";
export { TextSnippetPane } from "./TextSnippetPane";
export type { PasteLike } from "./TextSnippetPane";

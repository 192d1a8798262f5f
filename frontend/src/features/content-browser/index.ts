// What other features may use of content browser; everything else in the folder is its own.
// The record operations the views share are the records layer's (src/records/), what the list
// views share is src/record-lists/.
export { GroupPreviewHost } from "./GroupPreviewOverlay";
export { closeGroupPreview, openGroupPreview } from "./groupPreview";

// What other features may use of tags; everything else in the folder is its own.
export { BatchTagEditor, RecordTagEditor } from "./TagEditors";
export { TagFilter } from "./TagFilter";
export { TagPicker } from "./TagPicker";
export { TagStrip } from "./TagStrip";
export { RecordNoteLine } from "./NoteLine";

// What other features may use of editors; everything else in the folder is its own.
export { RecordEditors } from "./RecordEditors";

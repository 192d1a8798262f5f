// What other features may use of content input; everything else in the folder is its own.
export { installContentInputListeners } from "./contentInput";
export { useImageImport } from "./imageImport";
export { PathCopyNotice } from "./PathInputView";

// What other features may use of content input; everything else in the folder is its own.
export { CHOOSE_CONTENT_SOURCE, installContentInputListeners } from "./contentInput";
export { useImageImport } from "./imageImport";
export { resolveDroppedPaths } from "./inputFlows";
export { PathCopyNotice } from "./PathInputView";

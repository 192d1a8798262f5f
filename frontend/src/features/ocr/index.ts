// What other features may use of ocr; everything else in the folder is its own.
export { OcrRuntimeSelector, useEngineChecks, useEngineStatus } from "./OcrRuntimeSelector";
export { PromptChoiceDialog } from "./PromptChoiceDialog";
export { PromptTemplateDrawer } from "./PromptTemplateDrawer";
export { PromptTemplateSelect } from "./PromptTemplateSelect";
export { ReceivedOcrBanner } from "./ReceivedOcrBanner";

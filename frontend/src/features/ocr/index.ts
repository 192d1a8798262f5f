// What other features use of OCR: reading an image record, the engine status and model-server
// controls, and the prompt template manager.
export { getHistoryRecord } from "./api";
export { OcrRuntimeSelector, useEngineStatus } from "./OcrRuntimeSelector";
export { PromptTemplateDrawer } from "./PromptTemplateDrawer";

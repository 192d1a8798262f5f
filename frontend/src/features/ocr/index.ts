// What other features may use of ocr; everything else in the folder is its own.
export { PromptChoiceDialog } from "./PromptChoiceDialog";
export { ReceivedOcrBanner } from "./ReceivedOcrBanner";

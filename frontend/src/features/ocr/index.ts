// What other features may use of ocr; everything else in the folder is its own.
export { getHistoryRecord } from "./api";
export { OcrRuntimeSelector, useEngineChecks, useEngineStatus } from "./OcrRuntimeSelector";
export { PromptChoiceDialog } from "./PromptChoiceDialog";
export { PromptTemplateDrawer } from "./PromptTemplateDrawer";
export { PromptTemplateSelect } from "./PromptTemplateSelect";
export { ReceivedOcrBanner } from "./ReceivedOcrBanner";
export { recogniseRecords, waitingForText } from "./batchRecognition";
export type { RecognisableRecord } from "./batchRecognition";
export { engineReadiness, engineStatus, hostFor, modelStateIssue, modelStateOf } from "./engineStatus";
export { updateWorkspace, useWorkspace, workspace } from "./imageWorkspace";
export { createRecordFor, enqueueOcr, isTextMode, newQueueItem, onHistoryChain, queueHasWork, setCaptureHooks } from "./ocrQueue";
export type { QueueItem } from "./ocrQueue";
export { offerCollectedImages, offerReceivedImages } from "./receivedImages";
export { LOCAL_PROVENANCE } from "./recognition";
export { recogniseImageFile } from "./fileRecognition";
export type { FileRecognition } from "./fileRecognition";

// Recognition as every view uses it: the image workspace the result tab shows, the OCR queue that
// records captured and imported images, the engines' status, batch and file recognition, the
// prompt choice, reading, cutting and staging the images, the record opened in the result tab, and
// the engine controls (the runtime selector, the prompt template select and drawer) that the
// control bar, the settings and the PDF workspace show. The OCR feature's views show the results;
// capture, input, the lists and the PDF workspace start recognition.
export { readImageBlob, segmentImage, stageOcrImage } from "./imageIo";
export { getHistoryRecord } from "./api";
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
export { closeOpenedRecord, openHistoryRecord, openedHistory, replaceOpenedRecord, useOpenedConcealment } from "./historyResult";
export { OcrRuntimeSelector, useEngineChecks, useEngineStatus } from "./OcrRuntimeSelector";
export { PromptTemplateDrawer } from "./PromptTemplateDrawer";
export { PromptTemplateSelect } from "./PromptTemplateSelect";

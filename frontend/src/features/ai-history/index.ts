// The AI operation history of the main window.
export { AiHistoryPanel } from "./AiHistoryPanel";
export { focusRequest as aiHistoryRequest, onFocusRequest as onAiHistoryRequest, requestAiHistory } from "./focusRequest";
export { CleanupReview } from "./CleanupReview";
export { historyErrorText } from "./AiHistoryPanel";
export { operationCount } from "./historyRules";
export { getAiOperationDetail, listenHistoryEvents, resolveAiOperationHistory, type AiOperation } from "./api";

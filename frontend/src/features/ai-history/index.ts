// The AI operation history of the main window.
export { AiHistoryPanel } from "./AiHistoryPanel";
export { focusRequest as aiHistoryRequest, onFocusRequest as onAiHistoryRequest, requestAiHistory } from "./focusRequest";
export { CleanupReview } from "./CleanupReview";

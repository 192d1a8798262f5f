// The AI operation history of the main window.
export { AiHistoryPanel } from "./AiHistoryPanel";
export { CleanupReview } from "./CleanupReview";

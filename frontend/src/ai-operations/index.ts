// The AI operations every view may read: their history commands and events, the rules that count
// and describe them, and the request that opens the history at an operation.
export { focusRequest as aiHistoryRequest, onFocusRequest as onAiHistoryRequest, requestAiHistory } from "./focusRequest";
export { historyErrorText, operationCount } from "./historyRules";
export { getAiOperationDetail, listenHistoryEvents, resolveAiOperationHistory, type AiOperation } from "./api";

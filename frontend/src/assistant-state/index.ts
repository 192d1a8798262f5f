// The assistant as other views see it: its settings, whether it is ready, and whether it is
// answering anywhere in this page.
export { useAssistantAnswering } from "./answering";
export { useAssistantReady } from "./useAssistantSettings";
export { getSettings as getAssistantSettings, updateSettings as updateAssistantSettings, type AssistantSettings } from "./api";

// What other features may use of the assistant: its settings panel for the settings dialog,
// whether it is ready or answering, and the request for a guide-only conversation.
export { AssistantSettingsPanel } from "./AssistantSettingsPanel";
export { useAssistantAnswering } from "./answering";
export { getSettings as getAssistantSettings, updateSettings as updateAssistantSettings, type AssistantSettings } from "./api";
export { requestGuideChat } from "./guideChat";
export { useAssistantReady } from "./useAssistantSettings";

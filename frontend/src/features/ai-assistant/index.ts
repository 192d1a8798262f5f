// What other features may use of the assistant: its settings panel for the settings dialog and
// the request for a guide-only conversation (its settings and state are assistant-state/'s).
export { AssistantSettingsPanel } from "./AssistantSettingsPanel";
export { requestGuideChat } from "./guideChat";

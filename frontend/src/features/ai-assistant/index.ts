// What other features may use of the assistant: its settings panel for the settings dialog.
export { AssistantSettingsPanel } from "./AssistantSettingsPanel";

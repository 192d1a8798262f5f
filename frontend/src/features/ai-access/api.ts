// The AI access commands with their arguments and answers.
import { command, listen, type CommandCall } from "../../ipc";
import { getDeviceTransferSettings } from "../../desktop/api";

export interface ContentWorkspaces {
  images: boolean;
  paste: boolean;
}

export interface AiPermissions {
  images: boolean;
  paste: boolean;
  references: boolean;
  transfer: boolean;
  groups: boolean;
  tags: boolean;
  favorites: boolean;
  readText: ContentWorkspaces;
  readNotes: boolean;
  imagePaths: ContentWorkspaces;
  actions: {
    createRecords: boolean;
    editText: boolean;
    removeTags: boolean;
    removeFavorites: boolean;
    manageGroups: boolean;
    managePins: boolean;
    suggestCleanup: boolean;
  };
}

export interface AiAccessSettings {
  integrationVersion: string;
  realtimeTextEnabled: boolean;
  aiEnabled: boolean;
  permissions: AiPermissions;
  recordFilter: Record<string, unknown>;
  recordQueryLimits: { images: number; paste: number; references: number };
  running: boolean;
  port: number;
  endpoint: string;
  allowedFolders: string[];
  restrictFileAccess: boolean;
  error?: string;
  automationVersion: number;
}

export interface ConfigureArgs {
  enabled: boolean;
  allowedFolders: string[];
  port?: number;
  permissions?: AiPermissions;
  recordFilter?: Record<string, unknown>;
}

export const getAiAccessSettings = getDeviceTransferSettings as unknown as CommandCall<void, AiAccessSettings>;
export const configureAiAccess = command<ConfigureArgs, AiAccessSettings>("configure_device_transfer_ai");
export const resetAiAccessToken = command<void, AiAccessSettings>("reset_device_transfer_ai_token");
export const getAiClientConfig = command<void, unknown>("get_device_transfer_ai_config");
export const getAiRecordCounts = command<void, unknown>("get_device_transfer_ai_record_counts");
// What the panel shows and switches of the built-in assistant's own settings.
// The assistant's settings as this view reads them: its own commands, from the assistant.
export { getAssistantSettings, updateAssistantSettings, type AssistantSettings as AssistantView } from "../../assistant-state";
export { writeClipboardText } from "../../desktop/api";

export function onAiAccessChanged(handler: (settings: AiAccessSettings) => void) {
  return listen("device-transfer-settings-changed", (event) => handler(event.payload as AiAccessSettings));
}

/** A port as the editor accepts it: a whole number from 1024 to 65535 ("08080" reads as 8080). */
export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port >= 1024 && port <= 65535 ? port : null;
}

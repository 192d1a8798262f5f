// The assistant's settings and its stream of answers, which the assistant, the AI access panel and
// the settings dialog all read.
import { command, listen, type UnlistenFn } from "../ipc";

export type ReasoningEffort = "low" | "medium" | "high" | "max";

export interface AssistantSettings {
  enabled: boolean;
  activeProvider: string;
  hasApiKey: boolean;
  apiKeyHint: string | null;
  // A key was stored but could not be read here (its key file is gone or damaged).
  apiKeyUnreadable: boolean;
  model: string;
  thinkingEnabled: boolean;
  reasoningEffort: ReasoningEffort;
  allowSettingsDiagnosis: boolean;
  sidebarCompact: boolean;
  availableModels: Array<{ id: string; provider: string; supportsVision: boolean }>;
}

export interface SettingsPatch {
  enabled?: boolean;
  apiKey?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  sidebarCompact?: boolean;
}

export interface ToolTrace {
  callId: string;
  toolName: string;
  status: string;
  summary?: string;
  operationId?: string;
}

export interface NavTarget {
  kind: string;
  tab?: string;
  subtab?: string;
  label: string;
}

export interface StreamEvent {
  conversationId: string;
  turnId: string;
  messageId?: string;
  kind: "turn_started" | "text_delta" | "reasoning_delta" | "tool_started" | "tool_finished" | "step_persisted" | "turn_completed";
  delta?: string;
  toolTrace?: ToolTrace;
  navTargets?: NavTarget[];
  status?: string;
  error?: string;
}

export const getSettings = command<void, AssistantSettings>("get_ai_assistant_settings");
export const updateSettings = command<{ patch: SettingsPatch }, AssistantSettings>("update_ai_assistant_settings");
export const onStream = (handler: (event: StreamEvent) => void): Promise<UnlistenFn> =>
  listen<StreamEvent>("ai-assistant-stream", (e) => handler(e.payload));
export const onSettingsChanged = (handler: (view: AssistantSettings) => void): Promise<UnlistenFn> =>
  listen<AssistantSettings>("ai-assistant-settings-changed", (e) => handler(e.payload));

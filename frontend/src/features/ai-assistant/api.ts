// The assistant's commands and events, with their argument and answer shapes.
import { command, listen, type UnlistenFn } from "../../ipc";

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

export interface Conversation {
  id: string;
  title: string;
  provider: string;
  model: string;
  thinkingEnabled: boolean;
  reasoningEffort: string;
  guideOnly: boolean;
  pinnedAtMs: number | null;
  archivedAtMs: number | null;
  createdAtMs: number;
  updatedAtMs: number;
  messageCount: number;
  lastPreview: string;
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

export interface StoredMessage {
  id: string;
  ordinal: number;
  role: "user" | "assistant" | "tool";
  content: string;
  reasoningContent: string | null;
  toolCalls: Array<{ callId: string; fnName: string }>;
  toolCallId: string | null;
  toolName: string | null;
  operationIds: string[];
  navTargets: NavTarget[];
  toolTraces: ToolTrace[];
  status: "completed" | "streaming" | "error" | "cancelled";
  errorMessage: string | null;
  model: string | null;
  createdAtMs: number;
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

export interface SendInput {
  conversationId?: string;
  prompt: string;
  retryMessageId?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  guideOnly?: boolean;
  lang?: string;
}

export const getSettings = command<void, AssistantSettings>("get_ai_assistant_settings");
export const updateSettings = command<{ patch: SettingsPatch }, AssistantSettings>("update_ai_assistant_settings");
export const testConnection = command<{ apiKey?: string; model?: string }, { ok: boolean; provider: string; model: string; latencyMs: number }>(
  "test_ai_assistant_connection",
);
export const listConversations = command<{ limit: number; offset: number; archived: boolean },
  { items: Conversation[]; total: number; activeTotal: number; archivedTotal: number }>("list_ai_assistant_conversations");
export const getConversation = command<{ conversationId: string }, { conversation: Conversation; messages: StoredMessage[] }>(
  "get_ai_assistant_conversation",
);
export const createConversation = command<{ input: Record<string, unknown> }, Conversation>("create_ai_assistant_conversation");
export const updateConversation = command<{ conversationId: string; patch: Record<string, unknown> }, Conversation>(
  "update_ai_assistant_conversation",
);
export const deleteConversation = command<{ conversationId: string }, boolean>("delete_ai_assistant_conversation");
export const clearConversations = command<void, number>("clear_ai_assistant_conversations");
export const conversationStats = command<void, { conversationCount: number; messageCount: number }>("get_ai_assistant_conversation_stats");
export const sendMessage = command<{ input: SendInput }, { conversationId: string; userMessageId: string; turnId: string }>(
  "send_ai_assistant_message",
);
export const cancelMessage = command<{ conversationId: string }, boolean>("cancel_ai_assistant_message");

export const onStream = (handler: (event: StreamEvent) => void): Promise<UnlistenFn> =>
  listen<StreamEvent>("ai-assistant-stream", (e) => handler(e.payload));
export const onSettingsChanged = (handler: (view: AssistantSettings) => void): Promise<UnlistenFn> =>
  listen<AssistantSettings>("ai-assistant-settings-changed", (e) => handler(e.payload));

export const CONVERSATIONS_CHANGED = "tessmark:ai-conversations-changed";

// The assistant's commands and events, with their argument and answer shapes (its settings and
// its stream of answers are shared, assistant-state/api.ts).
import { command } from "../../ipc";
import type { NavTarget, ReasoningEffort, ToolTrace } from "../../assistant-state/api";

export {
  getSettings,
  onSettingsChanged,
  onStream,
  updateSettings,
  type AssistantSettings,
  type NavTarget,
  type ReasoningEffort,
  type SettingsPatch,
  type StreamEvent,
  type ToolTrace,
} from "../../assistant-state/api";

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


export const CONVERSATIONS_CHANGED = "tessmark:ai-conversations-changed";

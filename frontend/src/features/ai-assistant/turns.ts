// How stored messages and the live stream become the turns the panel draws, and which texts
// the assistant's codes read as.
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { NavTarget, StoredMessage, StreamEvent, ToolTrace } from "./api";

export interface DisplayTurn {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning: string;
  traces: ToolTrace[];
  operationIds: string[];
  navTargets: NavTarget[];
  status: string;
  errorMessage: string | null;
  model: string | null;
  createdAtMs: number;
  /** The last assistant message of the turn (the one a retry names). */
  lastMessageId?: string;
}

export interface LiveTurn {
  conversationId: string;
  turnId: string;
  /** When the stream of the turn was first seen; the turn's time until it is stored. */
  createdAtMs: number;
  content: string;
  reasoning: string;
  traces: ToolTrace[];
  operationIds: string[];
  navTargets: NavTarget[];
}

const navKey = (t: NavTarget) => `${t.kind}|${t.tab ?? ""}|${t.subtab ?? ""}`;

function mergeTraces(into: ToolTrace[], more: ToolTrace[]): ToolTrace[] {
  const out = [...into];
  for (const trace of more) {
    const at = out.findIndex((t) => t.callId === trace.callId);
    if (at >= 0) out[at] = trace;
    else out.push(trace);
  }
  return out;
}

function mergeNav(into: NavTarget[], more: NavTarget[] | undefined): NavTarget[] {
  const out = [...into];
  for (const target of more ?? []) if (!out.some((t) => navKey(t) === navKey(target))) out.push(target);
  return out;
}

const join = (a: string, b: string) => [a.trim(), b.trim()].filter((s) => s.length > 0).join("\n\n");

/** User turns as stored; everything between two user messages folds into one assistant turn. */
export function displayTurns(messages: StoredMessage[]): DisplayTurn[] {
  const turns: DisplayTurn[] = [];
  for (const m of messages) {
    if (m.role === "user") {
      turns.push({ id: m.id, role: "user", content: m.content, reasoning: "", traces: [], operationIds: [], navTargets: [],
        status: m.status, errorMessage: null, model: m.model, createdAtMs: m.createdAtMs });
      continue;
    }
    let turn = turns[turns.length - 1];
    if (!turn || turn.role !== "assistant") {
      turn = { id: m.id, role: "assistant", content: "", reasoning: "", traces: [], operationIds: [], navTargets: [],
        status: m.status, errorMessage: null, model: m.model, createdAtMs: m.createdAtMs };
      turns.push(turn);
    }
    if (m.role === "tool") continue;
    turn.content = join(turn.content, m.content);
    turn.reasoning = join(turn.reasoning, m.reasoningContent ?? "");
    turn.traces = mergeTraces(turn.traces, m.toolTraces);
    for (const id of m.operationIds) if (!turn.operationIds.includes(id)) turn.operationIds.push(id);
    turn.navTargets = mergeNav(turn.navTargets, m.navTargets);
    turn.status = m.status;
    turn.errorMessage = m.errorMessage;
    turn.model = m.model;
    turn.lastMessageId = m.id;
  }
  return turns;
}

/** The live turn after one stream event (not called for "turn_completed"). */
export function applyStreamEvent(live: LiveTurn | undefined, e: StreamEvent): LiveTurn {
  const turn: LiveTurn = live && live.turnId === e.turnId ? { ...live }
    : { conversationId: e.conversationId, turnId: e.turnId, createdAtMs: Date.now(), content: "", reasoning: "", traces: [], operationIds: [], navTargets: [] };
  if (e.kind === "reasoning_delta") turn.reasoning += e.delta ?? "";
  if (e.kind === "text_delta") turn.content += e.delta ?? "";
  if ((e.kind === "tool_started" || e.kind === "tool_finished") && e.toolTrace) {
    turn.traces = mergeTraces(turn.traces, [e.toolTrace]);
    const op = e.toolTrace.operationId;
    if (op && !turn.operationIds.includes(op)) turn.operationIds = [...turn.operationIds, op];
  }
  if (e.kind === "step_persisted" || e.kind === "tool_finished") turn.navTargets = mergeNav(turn.navTargets, e.navTargets);
  return turn;
}

/** The stored turns with the live one laid over a streaming last turn, or appended. */
export function withLive(turns: DisplayTurn[], live: LiveTurn | undefined): DisplayTurn[] {
  if (!live) return turns;
  const last = turns[turns.length - 1];
  if (last && last.role === "assistant" && last.status === "streaming") {
    const merged = { ...last };
    if (live.content) merged.content = join(last.content, live.content);
    if (live.reasoning) merged.reasoning = join(last.reasoning, live.reasoning);
    if (live.traces.length) merged.traces = mergeTraces(last.traces, live.traces);
    if (live.navTargets.length) merged.navTargets = mergeNav(last.navTargets, live.navTargets);
    if (live.operationIds.length) merged.operationIds = [...last.operationIds, ...live.operationIds.filter((id) => !last.operationIds.includes(id))];
    return [...turns.slice(0, -1), merged];
  }
  return [...turns, { id: `live-${live.turnId}`, role: "assistant", content: live.content, reasoning: live.reasoning, traces: live.traces,
    operationIds: live.operationIds, navTargets: live.navTargets, status: "streaming", errorMessage: null, model: null, createdAtMs: live.createdAtMs }];
}

const CODE_TEXTS: Array<[string, MessageKey]> = [
  ["AI_ASSISTANT_STEP_LIMIT", "ai_assistant_step_limit"],
  ["AI_ASSISTANT_EMPTY_REPLY", "ai_assistant_empty_reply"],
  ["AI_ASSISTANT_ACCESS_CHANGED", "ai_assistant_stopped_access"],
  ["AI_ASSISTANT_STOP_DISABLED", "ai_assistant_stopped_disabled"],
  ["AI_STREAM_INTERRUPTED", "ai_assistant_stopped_interrupted"],
  ["AI_ASSISTANT_USER_STOPPED", "ai_assistant_status_cancelled"],
  ["AI_ASSISTANT_API_KEY_REQUIRED", "ai_assistant_error_key_required"],
  ["AI_ASSISTANT_API_KEY_MISSING", "ai_assistant_error_key_required"],
  ["AI_ASSISTANT_DISABLED", "ai_assistant_disabled_title"],
  ["AI_ASSISTANT_EMPTY_PROMPT", "ai_assistant_error_empty_prompt"],
  ["AI_ASSISTANT_TURN_ALREADY_RUNNING", "ai_assistant_error_busy"],
  ["AI_ASSISTANT_RETRY_UNAVAILABLE", "ai_assistant_retry_unavailable"],
];

/** What a code or an error text reads as for the user. */
export function assistantErrorText(t: Translator, text: string): string {
  for (const [code, key] of CODE_TEXTS) if (text.includes(code)) return t(key);
  return t("ai_assistant_error_generic", text || "UNKNOWN");
}

/** The retry the last turn offers: the message to name and the action's label. */
export function resumable(messages: StoredMessage[]): { messageId: string; label: MessageKey } | null {
  const rows = [...messages];
  while (rows.length && rows[rows.length - 1].role === "tool") rows.pop();
  const last = rows[rows.length - 1];
  if (!last || last.role !== "assistant") return null;
  const answered = (callId: string) => messages.some((m) => m.role === "tool" && m.toolCallId === callId);
  if (last.status === "completed" && last.toolCalls.length > 0 && last.toolCalls.every((c) => answered(c.callId))) {
    const sinceUser = rows.slice(rows.map((m) => m.role).lastIndexOf("user") + 1);
    const rounds = sinceUser.filter((m) => m.role === "assistant" && m.status === "completed" && m.toolCalls.length > 0).length;
    return { messageId: last.id, label: rounds >= 8 ? "ai_assistant_continue" : "ai_assistant_answer_again" };
  }
  if (last.status === "completed" && last.toolCalls.length === 0 && last.content.trim() === "") return { messageId: last.id, label: "retry" };
  if (last.status === "error" && last.toolCalls.length === 0)
    return { messageId: last.id, label: last.errorMessage === "AI_ASSISTANT_STEP_LIMIT" ? "ai_assistant_continue" : "retry" };
  if (last.status === "cancelled" && ["AI_ASSISTANT_ACCESS_CHANGED", "AI_ASSISTANT_STOP_DISABLED", "AI_STREAM_INTERRUPTED"].includes(last.errorMessage ?? ""))
    return { messageId: last.id, label: "ai_assistant_answer_again" };
  return null;
}

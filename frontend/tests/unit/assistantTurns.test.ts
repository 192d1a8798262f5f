// How stored assistant messages and the live stream fold into the turns the panel draws.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { StoredMessage } from "../../src/features/ai-assistant/api";
import { applyStreamEvent, displayTurns, withLive } from "../../src/features/ai-assistant/turns";

const message = (over: Partial<StoredMessage>): StoredMessage => ({
  id: "m", ordinal: 0, role: "assistant", content: "", reasoningContent: null, toolCalls: [], toolCallId: null, toolName: null,
  operationIds: [], navTargets: [], toolTraces: [], status: "completed", errorMessage: null, model: null, createdAtMs: 1, ...over,
});

describe("assistant turns", () => {
  it("merges operation ids of one answer without duplicates", () => {
    const turns = displayTurns([
      message({ id: "u", role: "user", content: "Fix it" }),
      message({ id: "a1", operationIds: ["op1"] }),
      message({ id: "t1", role: "tool", operationIds: ["ignored"] }),
      message({ id: "a2", operationIds: ["op1", "op2"], content: "Done" }),
    ]);
    expect(turns.map((t) => [t.role, t.operationIds])).toEqual([["user", []], ["assistant", ["op1", "op2"]]]);
  });

  it("keeps the live turn's receipts when it lies over a streaming stored turn", () => {
    const stored = displayTurns([message({ id: "u", role: "user" }), message({ id: "a1", status: "streaming", operationIds: ["op1"] })]);
    let live = applyStreamEvent(undefined, { conversationId: "c", turnId: "t", kind: "turn_started" });
    live = applyStreamEvent(live, { conversationId: "c", turnId: "t", kind: "tool_finished",
      toolTrace: { callId: "k", toolName: "add_favorite", status: "completed", operationId: "op2" } });
    live = applyStreamEvent(live, { conversationId: "c", turnId: "t", kind: "tool_finished",
      toolTrace: { callId: "k", toolName: "add_favorite", status: "completed", operationId: "op1" } });
    const shown = withLive(stored, live);
    expect(shown).toHaveLength(2);
    expect(shown[1].operationIds).toEqual(["op1", "op2"]);
    expect(shown[1].traces.map((t) => t.callId)).toEqual(["k"]);
  });

  afterEach(() => vi.useRealTimers());

  it("dates a live turn from its first event, not from each redraw", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    let live = applyStreamEvent(undefined, { conversationId: "c", turnId: "t", kind: "turn_started" });
    vi.setSystemTime(1_060_000);
    live = applyStreamEvent(live, { conversationId: "c", turnId: "t", kind: "text_delta", delta: "Hi" });
    const stored = displayTurns([message({ id: "u", role: "user", createdAtMs: 990_000 })]);
    vi.setSystemTime(1_120_000);
    expect(withLive(stored, live)[1].createdAtMs).toBe(1_000_000);
    // A new turn of the conversation starts its own clock.
    expect(applyStreamEvent(live, { conversationId: "c", turnId: "t2", kind: "turn_started" }).createdAtMs).toBe(1_120_000);
  });
});

// Back-end events passed on to the history lists: unusable payloads are ignored, a burst of
// saved-content events within 100 ms makes one reload with the images summed, a burst of
// promotions is passed on once per kind after its first, and LAN summaries
// are normalised before they reach the lists.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connectIpc } from "../../src/ipc";
import type { Envelope, IncomingMessage, Transport } from "../../src/ipc/transport";
import { BURST_QUIET_MS } from "../../src/state/burstCoalescer";
import { installHistoryEventRelay, savedPayload, SAVED_COALESCE_MS, syncSummary, syncSummaryIsEmpty } from "../../src/features/main-window/historyEvents";

class BackEnd implements Transport {
  push: (message: IncomingMessage) => void = () => {};
  private id = 0;
  async post(): Promise<Envelope> {
    return { ok: null };
  }
  async postRaw(): Promise<Envelope> {
    return { ok: null };
  }
  start(receive: (message: IncomingMessage) => void) {
    this.push = receive;
  }
  emit(event: string, payload: unknown) {
    this.push({ kind: "event", event, id: ++this.id, payload });
  }
}

describe("history events", () => {
  it.each([
    [{ kind: "ocr", count: 2 }, { kind: "ocr", count: 2, recordIds: [], tagsUnchanged: false }],
    [{ kind: "ocr", count: 1, recordIds: ["img-1", "", 7] }, { kind: "ocr", count: 1, recordIds: ["img-1"], tagsUnchanged: false }],
    [{ kind: "paste", count: 1, tagsUnchanged: true }, { kind: "paste", count: 1, recordIds: [], tagsUnchanged: true }],
    [{ kind: "paste", count: 1, tagsUnchanged: "yes" }, { kind: "paste", count: 1, recordIds: [], tagsUnchanged: false }],
    [{ kind: "paste", count: 0 }, null],
    [{ kind: "paste", count: -1 }, null],
    [{ kind: "paste", count: 1.5 }, null],
    [{ kind: "paste", count: 2 ** 53 }, null],
    [{ kind: "paste", count: "3" }, null],
    [{ kind: "video", count: 1 }, null],
    [null, null],
  ])("saved payload %j reads as %j", (payload, expected) => {
    expect(savedPayload(payload)).toEqual(expected);
  });

  it("normalises a LAN summary: distinct ids, created only when received, auxiliary only when true", () => {
    const summary = syncSummary({ receivedIds: ["a", "a", "", 3, "b"], createdImageIds: ["b", "x"], receivedPasteIds: "p", auxiliaryChanged: "yes" });
    expect(summary).toMatchObject({ receivedIds: ["a", "b"], createdImageIds: ["b"], receivedPasteIds: [], auxiliaryChanged: false });
    expect(syncSummaryIsEmpty(summary)).toBe(false);
    expect(syncSummaryIsEmpty(syncSummary({ createdPathIds: ["z"] }))).toBe(true);
    expect(syncSummaryIsEmpty(syncSummary({ auxiliaryChanged: true }))).toBe(false);
  });

  describe("relay", () => {
    let backEnd: BackEnd;
    let seen: Array<{ type: string; detail: unknown }>;
    let uninstall: () => void;
    beforeEach(async () => {
      const target = new EventTarget();
      seen = [];
      for (const type of ["tessmark:history-data-changed", "tessmark:image-group-records-changed", "tessmark:lan-sync-history-changed", "tessmark:ai-workspace-changed"]) {
        target.addEventListener(type, (e) => seen.push({ type, detail: (e as CustomEvent).detail }));
      }
      vi.stubGlobal("window", target);
      backEnd = new BackEnd();
      connectIpc(backEnd);
      uninstall = installHistoryEventRelay();
      await new Promise((r) => setTimeout(r, 0));
      vi.useFakeTimers();
    });
    afterEach(() => {
      uninstall();
      vi.useRealTimers();
      vi.unstubAllGlobals();
    });

    it("sums saved content per kind for 100 ms into one reload; bad payloads add nothing", () => {
      backEnd.emit("clipboard-collection-saved", { kind: "ocr", count: 2 });
      backEnd.emit("clipboard-collection-saved", { kind: "paste", count: 1 });
      backEnd.emit("clipboard-collection-saved", { kind: "ocr", count: 0 });
      backEnd.emit("clipboard-collection-saved", { kind: "ocr", count: 3 });
      vi.advanceTimersByTime(SAVED_COALESCE_MS - 1);
      expect(seen).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(seen).toEqual([{ type: "tessmark:history-data-changed", detail: { kinds: ["ocr", "paste"], added: 5, background: true, groupsUnchanged: true } }]);
    });

    it("marks a burst's reload tagsUnchanged only when every save of it said so", () => {
      const bursts: Array<[string, Array<boolean | undefined>, boolean]> = [
        ["one save that gave no tag", [true], true],
        ["three such saves", [true, true, true], true],
        ["one of three gave a tag or archived", [true, undefined, true], false],
        ["a save that does not say", [undefined], false],
        ["the next burst starts afresh", [true], true],
      ];
      for (const [name, saves, unchanged] of bursts) {
        seen.length = 0;
        for (const mark of saves) backEnd.emit("clipboard-collection-saved", { kind: "paste", count: 1, ...(mark === undefined ? {} : { tagsUnchanged: mark }) });
        vi.advanceTimersByTime(SAVED_COALESCE_MS);
        expect(seen, name).toHaveLength(1);
        expect((seen[0].detail as { tagsUnchanged?: boolean }).tagsUnchanged === true, name).toBe(unchanged);
      }
    });

    it("passes on a lone promotion at once and merges a burst of them per kind", () => {
      backEnd.emit("clipboard-collection-promoted", { kind: "path_ref", ids: ["f1"] });
      expect(seen).toEqual([{ type: "tessmark:image-group-records-changed", detail: { kind: "path_ref", groupsUnchanged: true } }]);
      for (const [kind, id] of [["path_ref", "f2"], ["paste", "p1"], ["path_ref", "f3"], ["paste", "p2"]]) {
        vi.advanceTimersByTime(20);
        backEnd.emit("clipboard-collection-promoted", { kind, ids: [id] });
      }
      expect(seen).toHaveLength(1);
      vi.advanceTimersByTime(BURST_QUIET_MS);
      expect(seen.slice(1)).toEqual([
        { type: "tessmark:image-group-records-changed", detail: { kind: "path_ref", groupsUnchanged: true } },
        { type: "tessmark:image-group-records-changed", detail: { kind: "paste", groupsUnchanged: true } },
      ]);
      vi.advanceTimersByTime(10 * BURST_QUIET_MS);
      expect(seen).toHaveLength(3);
    });

    it("passes on promotions, non-empty LAN summaries and AI edits", () => {
      backEnd.emit("clipboard-collection-promoted", { kind: "paste", ids: [] });
      backEnd.emit("clipboard-collection-promoted", { kind: "paste", ids: ["p1"] });
      backEnd.emit("lan-sync-history-changed", { createdImageIds: ["never-received"] });
      backEnd.emit("lan-sync-history-changed", { receivedIds: ["r1"] });
      backEnd.emit("ai-workspace-changed", null);
      expect(seen.map((e) => e.type)).toEqual([
        "tessmark:image-group-records-changed",
        "tessmark:lan-sync-history-changed",
        "tessmark:lan-sync-history-changed",
        "tessmark:ai-workspace-changed",
      ]);
      expect(seen[1].detail).toMatchObject({ receivedIds: ["r1"] });
    });
  });
});

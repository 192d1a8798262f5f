// The answer to the back end's quit request: busy while any registered view reports work,
// computed when the request arrives, and no answer after the listener is removed.
import { describe, expect, it, vi } from "vitest";
import { connectIpc } from "../../src/ipc";
import type { Envelope, IncomingMessage, Transport } from "../../src/ipc/transport";
import { BRIEF_WORK_WAIT_MS, hasQuitRisk, installQuitAnswer, registerQuitRisk } from "../../src/state/quitRisk";

class BackEnd implements Transport {
  answers: Array<Record<string, unknown>> = [];
  push: (message: IncomingMessage) => void = () => {};
  async post(request: Record<string, unknown>): Promise<Envelope> {
    if (request.cmd === "answer_quit_request") this.answers.push(request.args as Record<string, unknown>);
    return { ok: null };
  }
  async postRaw(): Promise<Envelope> {
    return { ok: null };
  }
  start(receive: (message: IncomingMessage) => void) {
    this.push = receive;
  }
  requestQuit(serial: number) {
    this.push({ kind: "event", event: "application-quit-requested", id: serial, payload: serial });
  }
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("quit-risk registry", () => {
  it("answers each quit request with the state at its arrival", async () => {
    const backEnd = new BackEnd();
    connectIpc(backEnd);
    const uninstall = installQuitAnswer();
    await settle();
    backEnd.requestQuit(1);
    await settle();
    expect(backEnd.answers).toEqual([{ serial: 1, busy: false }]);

    let recognising = true;
    const unregister = registerQuitRisk(() => recognising);
    const idle = registerQuitRisk(() => false);
    backEnd.requestQuit(2);
    recognising = false;
    backEnd.requestQuit(3);
    await settle();
    expect(backEnd.answers.slice(1)).toEqual([
      { serial: 2, busy: true },
      { serial: 3, busy: false },
    ]);

    // A test that throws counts as work: the user is asked rather than losing it.
    const broken = registerQuitRisk(() => {
      throw new Error("view state gone");
    });
    expect(hasQuitRisk()).toBe(true);
    broken();
    unregister();
    idle();
    uninstall();
    backEnd.requestQuit(4);
    await settle();
    expect(backEnd.answers).toHaveLength(3);
  });

  it("waits a moment for brief work to end, and no longer", async () => {
    vi.useFakeTimers();
    try {
      const backEnd = new BackEnd();
      connectIpc(backEnd);
      const uninstall = installQuitAnswer();
      await vi.advanceTimersByTimeAsync(0);
      // A capture closing: it ends within the wait, so the quit goes ahead.
      let capturing = true;
      const capture = registerQuitRisk(() => capturing, { brief: true });
      backEnd.requestQuit(1);
      await vi.advanceTimersByTimeAsync(400);
      expect(backEnd.answers).toEqual([]);
      capturing = false;
      await vi.advanceTimersByTimeAsync(200);
      expect(backEnd.answers).toEqual([{ serial: 1, busy: false }]);
      // Brief work that does not end is work after the wait.
      capturing = true;
      backEnd.requestQuit(2);
      await vi.advanceTimersByTimeAsync(BRIEF_WORK_WAIT_MS + 200);
      expect(backEnd.answers[1]).toEqual({ serial: 2, busy: true });
      // Lasting work beside it is answered at once.
      const editing = registerQuitRisk(() => true);
      backEnd.requestQuit(3);
      await vi.advanceTimersByTimeAsync(0);
      expect(backEnd.answers[2]).toEqual({ serial: 3, busy: true });
      editing();
      capture();
      uninstall();
    } finally {
      vi.useRealTimers();
    }
  });
});

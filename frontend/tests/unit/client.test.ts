// The plumbing module over a fake transport: calls, errors, raw bodies,
// channels, event subscriptions with targets, and the window label.
import { describe, expect, it, vi } from "vitest";
import { Channel, CurrentWindow, IpcClient, readWindowLabel } from "../../src/ipc/client";
import type { Envelope, IncomingMessage, Transport } from "../../src/ipc/transport";

class FakeTransport implements Transport {
  posted: Record<string, unknown>[] = [];
  raw: Array<{ command: string; body: Uint8Array; headers: Record<string, string> }> = [];
  answer: (request: Record<string, unknown>) => Envelope = () => ({ ok: null });
  push: (message: IncomingMessage) => void = () => {};
  async post(request: Record<string, unknown>) {
    this.posted.push(request);
    return this.answer(request);
  }
  async postRaw(command: string, body: Uint8Array, headers: Record<string, string>) {
    this.raw.push({ command, body, headers });
    return { ok_base64: btoa("\u0001\u0002") };
  }
  start(receive: (message: IncomingMessage) => void) {
    this.push = receive;
  }
}

describe("command calls", () => {
  it("resolves with the answer and rejects with the command's error string", async () => {
    const transport = new FakeTransport();
    transport.answer = (r) => (r.cmd === "good" ? { ok: { value: r.args } } : { err: `Command ${String(r.cmd)} not found` });
    const client = new IpcClient(transport);
    await expect(client.invoke("good", { someKey: 1 })).resolves.toEqual({ value: { someKey: 1 } });
    await expect(client.invoke("bad")).rejects.toBe("Command bad not found");
    expect(transport.posted[0]).toMatchObject({ kind: "invoke", cmd: "good", args: { someKey: 1 } });
    expect(transport.posted[0].callId).not.toEqual(transport.posted[1].callId);
  });

  it("keeps a null answer and a structured error as they are", async () => {
    const transport = new FakeTransport();
    transport.answer = (r) => (r.cmd === "n" ? { ok: null } : { err: { code: "X", message: "m" } });
    const client = new IpcClient(transport);
    await expect(client.invoke("n")).resolves.toBeNull();
    await expect(client.invoke("e")).rejects.toEqual({ code: "X", message: "m" });
  });

  it("sends raw bodies with x- headers and decodes byte answers", async () => {
    const transport = new FakeTransport();
    const client = new IpcClient(transport);
    const bytes = await client.invokeRaw<Uint8Array>("save_blob", new Uint8Array([9]), { headers: { "X-Name": "a" } });
    expect(Array.from(bytes)).toEqual([1, 2]);
    expect(transport.raw[0].headers).toEqual({ "x-name": "a" });
    await expect(client.invokeRaw("save_blob", new Uint8Array(), { headers: { Authorization: "no" } })).rejects.toThrow(
      /must start with x-/,
    );
  });

  it("routes channel messages to the call's channel while it runs, and forgets it afterwards", async () => {
    const transport = new FakeTransport();
    let finish: (e: Envelope) => void = () => {};
    transport.post = async (r) => {
      transport.posted.push(r);
      return new Promise<Envelope>((resolve) => (finish = resolve));
    };
    const client = new IpcClient(transport);
    const channel = new Channel<number>();
    const got: number[] = [];
    channel.onmessage = (m) => got.push(m);
    const call = client.invoke("stream", { onEvent: channel, other: 2 });
    await Promise.resolve();
    const request = transport.posted[0] as { callId: number; args: Record<string, unknown> };
    expect(request.args.other).toBe(2);
    expect(String(request.args.onEvent)).toMatch(/^__TESSMARK_CHANNEL__:/);
    transport.push({ kind: "channel", callId: request.callId, channel: "onEvent", message: 1 });
    transport.push({ kind: "channel", callId: request.callId + 99, channel: "onEvent", message: 2 });
    finish({ ok: "done" });
    await expect(call).resolves.toBe("done");
    transport.push({ kind: "channel", callId: request.callId, channel: "onEvent", message: 3 });
    expect(got).toEqual([1]);
  });
});

describe("events", () => {
  it("delivers by name, honours targets, unsubscribes, and once fires once", async () => {
    const transport = new FakeTransport();
    const client = new IpcClient(transport);
    const any = vi.fn();
    const mainOnly = vi.fn();
    const one = vi.fn();
    const stop = await client.listen("changed", any);
    await client.listen("changed", mainOnly, { target: "main" });
    await client.once("changed", one);
    transport.push({ kind: "event", event: "changed", id: 1, payload: "all" });
    transport.push({ kind: "event", event: "changed", id: 2, target: "frozen-capture-1", payload: "other" });
    transport.push({ kind: "event", event: "changed", id: 3, target: "main", payload: "main" });
    transport.push({ kind: "event", event: "unrelated", id: 4, payload: null });
    expect(any.mock.calls.map((c) => c[0].payload)).toEqual(["all", "other", "main"]);
    expect(mainOnly.mock.calls.map((c) => c[0].payload)).toEqual(["all", "main"]);
    expect(one).toHaveBeenCalledTimes(1);
    expect(one.mock.calls[0][0]).toEqual({ event: "changed", id: 1, payload: "all" });
    stop();
    transport.push({ kind: "event", event: "changed", id: 5, payload: "late" });
    expect(any).toHaveBeenCalledTimes(3);
  });

  it("keeps delivering when one handler throws", async () => {
    const transport = new FakeTransport();
    const client = new IpcClient(transport);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    await client.listen("e", () => {
      throw new Error("boom");
    });
    await client.listen("e", after);
    transport.push({ kind: "event", event: "e", id: 1 });
    expect(after).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it("tells the shell when the page is ready", async () => {
    const transport = new FakeTransport();
    await new IpcClient(transport).ready("main");
    expect(transport.posted).toEqual([{ kind: "ready", role: "main" }]);
  });
});

describe("the current window", () => {
  it("reads the label the shell injected, falling back to main", () => {
    expect(readWindowLabel({ __TESSMARK_WINDOW__: { label: "frozen-capture-9" } } as unknown as Window)).toBe(
      "frozen-capture-9",
    );
    expect(readWindowLabel({} as Window)).toBe("main");
    expect(readWindowLabel({ __TESSMARK_WINDOW__: { label: 5 } } as unknown as Window)).toBe("main");
    const throwing = {} as Window;
    Object.defineProperty(throwing, "__TESSMARK_WINDOW__", {
      get() {
        throw new Error("no metadata");
      },
    });
    expect(readWindowLabel(throwing)).toBe("main");
  });

  it("calls the shell's window operations", async () => {
    const transport = new FakeTransport();
    const current = new CurrentWindow("main", new IpcClient(transport));
    await current.startDragging();
    await current.setAlwaysOnTop(true);
    expect(transport.posted.map((r) => [r.cmd, r.args])).toEqual([
      ["shell:window.start_dragging", {}],
      ["shell:window.set_always_on_top", { value: true }],
    ]);
  });
});

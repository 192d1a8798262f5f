// Transports: the bridge's token, request shape and event stream; the page receiver.
import { describe, expect, it } from "vitest";
import { BRIDGE_TOKEN_HEADER, bridgeToken, bridgeTransport, installReceiver, type IncomingMessage } from "../../src/ipc/transport";

const TOKEN = "ab".repeat(32);

function fakeWindow(hash: string): Window {
  return { location: { hash } } as unknown as Window;
}

describe("bridge token", () => {
  it("is read from the fragment only in its exact form", () => {
    expect(bridgeToken(`#bridgeToken=${TOKEN}`)).toBe(TOKEN);
    expect(bridgeToken(`#x=1&bridgeToken=${TOKEN}`)).toBe(TOKEN);
    expect(bridgeToken("#bridgeToken=short")).toBeNull();
    expect(bridgeToken(`#bridgeToken=${TOKEN}<script>`)).toBeNull();
    expect(bridgeToken("")).toBeNull();
    expect(bridgeTransport(fakeWindow(""))).toBeNull();
  });
});

describe("bridge transport", () => {
  it("sends the token with every call and reads JSON lines from the event stream", async () => {
    const requests: Array<{ url: string; init?: RequestInit }> = [];
    const lines = `{"kind":"event","event":"a","id":1,"payload":1}\n\n{"kind":"event","eve`;
    const rest = `nt":"b","id":2}\n`;
    let streamed = false;
    const fakeFetch = (async (url: string, init?: RequestInit) => {
      requests.push({ url, init });
      if (url === "/__ipc/events") {
        if (streamed) return new Promise(() => {});
        streamed = true;
        const encoder = new TextEncoder();
        const body = new ReadableStream({
          start(controller) {
            controller.enqueue(encoder.encode(lines));
            controller.enqueue(encoder.encode(rest));
            controller.close();
          },
        });
        return new Response(body);
      }
      return new Response(JSON.stringify({ ok: 42 }));
    }) as unknown as typeof fetch;
    const win = fakeWindow(`#bridgeToken=${TOKEN}`);
    const transport = bridgeTransport(win, fakeFetch)!;
    const received: IncomingMessage[] = [];
    transport.start((m) => received.push(m));
    await expect(transport.post({ kind: "invoke", cmd: "x" })).resolves.toEqual({ ok: 42 });
    await transport.postRaw("y", new Uint8Array([1]), { "x-a": "b" });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(received.map((m) => m.event)).toEqual(["a", "b"]);
    expect(win.__TESSMARK_IPC__?.delivered).toEqual([
      { event: "a", id: 1 },
      { event: "b", id: 2 },
    ]);
    for (const r of requests) expect((r.init?.headers as Record<string, string>)[BRIDGE_TOKEN_HEADER]).toBe(TOKEN);
    expect(requests.find((r) => r.url === "/__ipc/raw/y")?.init?.method).toBe("POST");
  });
});

describe("page receiver", () => {
  it("keeps only the last hundred deliveries", () => {
    const win = {} as Window;
    const receiver = installReceiver(win, () => {});
    for (let i = 0; i < 150; i++) receiver.receive({ kind: "event", event: "e", id: i });
    expect(receiver.delivered).toHaveLength(100);
    expect(receiver.delivered[0].id).toBe(50);
    expect(win.__TESSMARK_IPC__).toBe(receiver);
  });
});

// How the plumbing reaches the back end: the web view's script message handler
// (WebKitGTK), or the loopback test bridge (a browser under test).

/** The back end's answer to one call. */
export interface Envelope {
  ok?: unknown;
  ok_base64?: string;
  err?: unknown;
}

/** A message the back end pushes to the page. */
export interface IncomingMessage {
  kind: "event" | "channel";
  event?: string;
  id?: number;
  target?: string;
  payload?: unknown;
  callId?: number;
  channel?: string;
  message?: unknown;
}

export interface Transport {
  /** A JSON request (`invoke` or `ready`). */
  post(request: Record<string, unknown>): Promise<Envelope>;
  /** A raw-body command with its `x-` headers. */
  postRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<Envelope>;
  /** Starts delivering pushed messages to `receive`. */
  start(receive: (message: IncomingMessage) => void): void;
}

/** What the shell's evaluate-script calls land on. */
export interface PageReceiver {
  receive(message: IncomingMessage): void;
  /** Names and ids of the last delivered events, for diagnosis. */
  delivered: Array<{ event: string; id: number }>;
  /** The page's own calls, for scripts the shell runs in the page. */
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (event: { event: string; id: number; payload: unknown }) => void) => Promise<() => void>;
}

declare global {
  interface Window {
    __TESSMARK_IPC__?: PageReceiver;
    __TESSMARK_WINDOW__?: { label?: unknown };
    webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
  }
}

const DELIVERED_LOG_SIZE = 100;

export function installReceiver(target: Window, receive: (message: IncomingMessage) => void): PageReceiver {
  const receiver: PageReceiver = {
    delivered: [],
    receive(message) {
      if (message.kind === "event" && typeof message.event === "string") {
        receiver.delivered.push({ event: message.event, id: Number(message.id ?? 0) });
        if (receiver.delivered.length > DELIVERED_LOG_SIZE) receiver.delivered.shift();
      }
      receive(message);
    },
  };
  target.__TESSMARK_IPC__ = receiver;
  return receiver;
}

async function readEnvelope(response: Response): Promise<Envelope> {
  const text = await response.text();
  try {
    return JSON.parse(text) as Envelope;
  } catch {
    return { err: `IPC answer is not JSON (HTTP ${response.status})` };
  }
}

/** The web view: calls through the script message handler, raw bodies by POST to the app scheme. */
export function webkitTransport(target: Window): Transport | null {
  const handler = target.webkit?.messageHandlers?.tessmark;
  if (!handler) return null;
  return {
    async post(request) {
      const reply = await handler.postMessage(JSON.stringify(request));
      return JSON.parse(String(reply)) as Envelope;
    },
    async postRaw(command, body, headers) {
      const response = await fetch(`/__ipc/raw/${encodeURIComponent(command)}`, {
        method: "POST",
        body: body as BodyInit,
        headers,
        cache: "no-store",
      });
      return readEnvelope(response);
    },
    start(receive) {
      installReceiver(target, receive);
    },
  };
}

export const BRIDGE_TOKEN_HEADER = "x-tessmark-bridge-token";

/** The token handed to a page under test in its URL fragment (never sent to any server by the browser). */
export function bridgeToken(hash: string): string | null {
  const match = /(?:^#|&)bridgeToken=([0-9a-f]{16,128})(?:&|$)/.exec(hash);
  return match ? match[1] : null;
}

/** The loopback test bridge: the same protocol over HTTP, events as a stream of JSON lines. */
export function bridgeTransport(target: Window, fetchImpl: typeof fetch = fetch.bind(globalThis)): Transport | null {
  const token = bridgeToken(target.location?.hash ?? "");
  if (!token) return null;
  const headers = { [BRIDGE_TOKEN_HEADER]: token };
  return {
    async post(request) {
      const response = await fetchImpl("/__ipc/invoke", {
        method: "POST",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify(request),
      });
      return readEnvelope(response);
    },
    async postRaw(command, body, extra) {
      const response = await fetchImpl(`/__ipc/raw/${encodeURIComponent(command)}`, {
        method: "POST",
        headers: { ...extra, ...headers },
        body: body as BodyInit,
      });
      return readEnvelope(response);
    },
    start(receive) {
      const receiver = installReceiver(target, receive);
      const pump = async () => {
        for (;;) {
          try {
            const response = await fetchImpl("/__ipc/events", { headers, cache: "no-store" });
            if (!response.body) throw new Error("no event stream");
            const reader = response.body.getReader();
            const decoder = new TextDecoder();
            let buffered = "";
            for (;;) {
              const { value, done } = await reader.read();
              if (done) break;
              buffered += decoder.decode(value, { stream: true });
              let newline: number;
              while ((newline = buffered.indexOf("\n")) >= 0) {
                const line = buffered.slice(0, newline).trim();
                buffered = buffered.slice(newline + 1);
                if (line) receiver.receive(JSON.parse(line) as IncomingMessage);
              }
            }
          } catch {
            // The stream broke: try again shortly.
          }
          await new Promise((resolve) => setTimeout(resolve, 500));
        }
      };
      void pump();
    },
  };
}

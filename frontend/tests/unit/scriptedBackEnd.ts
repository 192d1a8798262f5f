// A back end for unit tests, scripted per command, that records every call; and a window that
// records the events dispatched on it. Shared by the tests of the record views.
import { connectIpc } from "../../src/ipc";
import type { Envelope, IncomingMessage, Transport } from "../../src/ipc/transport";

export type Handler = (args: Record<string, unknown>, headers?: Record<string, string>) => Promise<unknown> | unknown;

export class ScriptedBackEnd implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers: Record<string, Handler> = {};
  // A raw call's headers are recorded with its arguments and handed to its handler.
  private async run(cmd: string, args: Record<string, unknown>, headers?: Record<string, string>): Promise<Envelope> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify({ ...args, ...(headers ? { headers } : {}) })) });
    const handler = this.handlers[cmd];
    if (!handler) return { err: `Command ${cmd} not found` };
    try {
      return { ok: await handler(args, headers) };
    } catch (error) {
      return { err: String(error instanceof Error ? error.message : error) };
    }
  }
  post(request: Record<string, unknown>): Promise<Envelope> {
    return this.run(String(request.cmd), (request.args ?? {}) as Record<string, unknown>);
  }
  postRaw(command: string, _body: Uint8Array, headers: Record<string, string> = {}): Promise<Envelope> {
    return this.run(command, {}, headers);
  }
  private receive: (message: IncomingMessage) => void = () => {};
  private eventId = 0;
  start(receive: (message: IncomingMessage) => void): void {
    this.receive = receive;
  }
  /** A back-end event, as the shell delivers it. */
  emit(event: string, payload: unknown): void {
    this.receive({ kind: "event", event, id: ++this.eventId, payload });
  }
  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** A fresh scripted back end, connected as the page's IPC. */
export function connectScriptedBackEnd(): ScriptedBackEnd {
  const backEnd = new ScriptedBackEnd();
  connectIpc(backEnd);
  return backEnd;
}

/** Installs a fresh `window` and returns the events dispatched on it, in order. */
export function recordingWindow(): Array<{ type: string; detail: unknown }> {
  const events: Array<{ type: string; detail: unknown }> = [];
  const target = new EventTarget();
  const original = target.dispatchEvent.bind(target);
  target.dispatchEvent = (event: Event) => {
    events.push({ type: event.type, detail: (event as CustomEvent).detail });
    return original(event);
  };
  (globalThis as { window?: unknown }).window = target;
  return events;
}

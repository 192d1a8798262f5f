// A back end for unit tests, scripted per command, that records every call; and a window that
// records the events dispatched on it. Shared by the tests of the record views.
import { connectIpc } from "../../src/ipc";
import type { Envelope, IncomingMessage, Transport } from "../../src/ipc/transport";

export type Handler = (args: Record<string, unknown>) => Promise<unknown> | unknown;

export class ScriptedBackEnd implements Transport {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  handlers: Record<string, Handler> = {};
  async post(request: Record<string, unknown>): Promise<Envelope> {
    const cmd = String(request.cmd);
    const args = (request.args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const handler = this.handlers[cmd];
    if (!handler) return { err: `Command ${cmd} not found` };
    try {
      return { ok: await handler(args) };
    } catch (error) {
      return { err: String(error instanceof Error ? error.message : error) };
    }
  }
  async postRaw(): Promise<Envelope> {
    return { err: "raw calls are not scripted" };
  }
  start(_receive: (message: IncomingMessage) => void): void {}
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

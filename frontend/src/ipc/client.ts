// The one way pages reach the back end: command calls (JSON or raw bytes),
// event subscriptions, channels of streaming commands, and the page's own window.
import type { Envelope, IncomingMessage, Transport } from "./transport";

export type EventCallback<T> = (event: { event: string; id: number; payload: T }) => void;
export type UnlistenFn = () => void;

/** A channel argument of a streaming command: the back end sends it messages while the call runs. */
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
}

export interface RawOptions {
  headers?: Record<string, string>;
}

interface Listener {
  event: string;
  target?: string;
  handler: EventCallback<unknown>;
}

const CHANNEL_MARK = "__TESSMARK_CHANNEL__:";

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function settle<T>(envelope: Envelope): T {
  if ("err" in envelope) throw envelope.err;
  if (typeof envelope.ok_base64 === "string") return base64ToBytes(envelope.ok_base64) as T;
  return envelope.ok as T;
}

export class IpcClient {
  private listeners = new Map<number, Listener>();
  private nextListener = 1;
  private nextCall = 1;
  private channels = new Map<string, Channel<unknown>>();

  constructor(private readonly transport: Transport) {
    transport.start((message) => this.receive(message));
  }

  /** Calls a command with camelCase arguments; rejects with the command's error (usually a string). */
  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const callId = this.nextCall++;
    const used: string[] = [];
    const wire: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(args)) {
      if (value instanceof Channel) {
        this.channels.set(`${callId}/${key}`, value as Channel<unknown>);
        used.push(`${callId}/${key}`);
        wire[key] = `${CHANNEL_MARK}${callId}`;
      } else {
        wire[key] = value;
      }
    }
    try {
      return settle<T>(await this.transport.post({ kind: "invoke", cmd: command, args: wire, callId }));
    } finally {
      for (const key of used) this.channels.delete(key);
    }
  }

  /** Calls a command with a raw byte body and `x-` request headers. */
  async invokeRaw<T = unknown>(command: string, body: Uint8Array, options: RawOptions = {}): Promise<T> {
    const headers: Record<string, string> = {};
    for (const [name, value] of Object.entries(options.headers ?? {})) {
      const lower = name.toLowerCase();
      if (!lower.startsWith("x-")) throw new Error(`request header ${name} must start with x-`);
      headers[lower] = value;
    }
    return settle<T>(await this.transport.postRaw(command, body, headers));
  }

  /**
   * Subscribes to an event. Without a target the handler hears the event whatever window it was
   * emitted to; with one, only events emitted to all windows or to that window.
   */
  async listen<T>(event: string, handler: EventCallback<T>, options: { target?: string } = {}): Promise<UnlistenFn> {
    const id = this.nextListener++;
    this.listeners.set(id, { event, target: options.target, handler: handler as EventCallback<unknown> });
    return () => {
      this.listeners.delete(id);
    };
  }

  /** Like `listen`, but unsubscribes after the first delivery. */
  async once<T>(event: string, handler: EventCallback<T>, options: { target?: string } = {}): Promise<UnlistenFn> {
    let unlisten: UnlistenFn = () => {};
    unlisten = await this.listen<T>(
      event,
      (e) => {
        unlisten();
        handler(e);
      },
      options,
    );
    return unlisten;
  }

  /** Tells the shell the page is set up; events held back until now are delivered. */
  async ready(role: string): Promise<void> {
    settle(await this.transport.post({ kind: "ready", role }));
  }

  private receive(message: IncomingMessage): void {
    if (message.kind === "channel") {
      this.channels.get(`${message.callId}/${message.channel}`)?.onmessage(message.message);
      return;
    }
    if (message.kind !== "event" || typeof message.event !== "string") return;
    const delivery = { event: message.event, id: Number(message.id ?? 0), payload: message.payload };
    for (const listener of [...this.listeners.values()]) {
      if (listener.event !== message.event) continue;
      if (listener.target && message.target && listener.target !== message.target) continue;
      try {
        listener.handler(delivery);
      } catch (error) {
        console.error(`listener for ${message.event} failed`, error);
      }
    }
  }
}

/** The page's own window: its label and the window operations its permissions allow. */
export class CurrentWindow {
  constructor(
    readonly label: string,
    private readonly client: IpcClient,
  ) {}
  private op<T = void>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.client.invoke<T>(`shell:window.${name}`, args);
  }
  show() { return this.op("show"); }
  hide() { return this.op("hide"); }
  close() { return this.op("close"); }
  minimize() { return this.op("minimize"); }
  unminimize() { return this.op("unminimize"); }
  maximize() { return this.op("maximize"); }
  toggleMaximize() { return this.op("toggle_maximize"); }
  setFocus() { return this.op("set_focus"); }
  setAlwaysOnTop(value: boolean) { return this.op("set_always_on_top", { value }); }
  startDragging() { return this.op("start_dragging"); }
  isMaximized() { return this.op<boolean>("is_maximized"); }
  isVisible() { return this.op<boolean>("is_visible"); }
  innerSize() { return this.op<{ width: number; height: number }>("inner_size"); }
}

/** The label the shell gave this window; "main" when it cannot be read. */
export function readWindowLabel(target: Window): string {
  try {
    const label = target.__TESSMARK_WINDOW__?.label;
    return typeof label === "string" && label.length > 0 ? label : "main";
  } catch {
    return "main";
  }
}

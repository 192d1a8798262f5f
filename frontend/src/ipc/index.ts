// Entry of the plumbing module: every page imports its calls from here.
import { CurrentWindow, IpcClient, readWindowLabel, type RawOptions } from "./client";
import type { CommandAnswer, CommandArgList, CommandName } from "./commands";
import { bridgeTransport, webkitTransport, type Transport } from "./transport";

export { Channel, CurrentWindow, IpcClient, readWindowLabel } from "./client";
export type { EventCallback, RawOptions, UnlistenFn } from "./client";
export type { CommandAnswer, CommandArgs, CommandName } from "./commands";
export type { Envelope, IncomingMessage, Transport } from "./transport";
export { ErrorCodes, errorCodesOf, hasErrorCode, type ErrorCode } from "./errorCodes";

/** A transport that fails every call: the page runs outside the shell and without a bridge. */
function detachedTransport(): Transport {
  const fail = async () => ({ err: "not connected to the Tessmark back end" });
  return { post: fail, postRaw: fail, start: () => {} };
}

let client: IpcClient | null = null;

export function ipc(): IpcClient {
  if (!client) {
    const created = new IpcClient(webkitTransport(window) ?? bridgeTransport(window) ?? detachedTransport());
    client = created;
    // Scripts the shell evaluates in the page use the same calls as the page itself.
    if (window.__TESSMARK_IPC__) {
      window.__TESSMARK_IPC__.invoke = (command, args) => created.invoke(command, args);
      window.__TESSMARK_IPC__.listen = (event, handler) => created.listen(event, handler);
    }
  }
  return client;
}

/** Replaces the transport (tests). */
export function connectIpc(transport: Transport): IpcClient {
  client = new IpcClient(transport);
  return client;
}

/** Calls a back-end command by its name in the command table, with the arguments and answer that table gives it. */
export function invoke<C extends CommandName>(command: C, ...args: CommandArgList<C>): Promise<CommandAnswer<C>> {
  return ipc().invoke<CommandAnswer<C>>(command, (args[0] ?? {}) as Record<string, unknown>);
}
/** A feature's typed call of one command: its api.ts names the argument and answer types once. */
export type CommandCall<Args, Answer> = (...args: void extends Args ? [args?: Args & object] : [args: Args]) => Promise<Answer>;

export function command<Args = void, Answer = unknown>(name: CommandName): CommandCall<Args, Answer> {
  return (...args) => ipc().invoke<Answer>(name, (args[0] ?? {}) as Record<string, unknown>);
}

/** A feature's typed call of one raw-body command. */
export function rawCommand<Answer>(name: CommandName): (body: Uint8Array, options?: RawOptions) => Promise<Answer> {
  return (body, options) => ipc().invokeRaw<Answer>(name, body, options);
}

export const invokeRaw = <T = unknown>(command: CommandName, body: Uint8Array, options?: { headers?: Record<string, string> }) =>
  ipc().invokeRaw<T>(command, body, options);
export const listen: IpcClient["listen"] = (event, handler, options) => ipc().listen(event, handler, options);
export const once: IpcClient["once"] = (event, handler, options) => ipc().once(event, handler, options);

/** The shell's system notifications, as the window's permissions allow them. */
export const notifications = {
  isPermissionGranted: () => ipc().invoke<boolean>("shell:notification.is_permission_granted"),
  // "granted" when notifications may be shown.
  requestPermission: () => ipc().invoke<string>("shell:notification.request_permission"),
  // `action` adds one button; picking it sends the event "notification-action" {id} to this window.
  notify: (args: { title: string; body: string; action?: { id: string; label: string } }) =>
    ipc().invoke<null>("shell:notification.notify", { ...args }),
  /** Whether a notification service answers now. */
  available: () => ipc().invoke<boolean>("shell:notification.available"),
};

export function getCurrentWindow(): CurrentWindow {
  return new CurrentWindow(readWindowLabel(window), ipc());
}

/** The shell's facts about the application and its opener. */
export const shellApp = {
  version: () => ipc().invoke<string>("shell:app.version"),
  openUrl: (url: string) => ipc().invoke<null>("shell:opener.open_url", { url }),
};

/** The shell's save dialog: the path the user chose, or null when it was dismissed. */
export const shellDialog = {
  save: (args: { title?: string; defaultName: string; filters: { name: string; extensions: string[] }[] }) =>
    ipc().invoke<string | null>("shell:dialog.save", { ...args }),
  /** One existing folder, starting at `current`; null when dismissed. */
  folder: (args: { title?: string; current?: string }) => ipc().invoke<string | null>("shell:dialog.open", { ...args, directory: true }),
  /** One existing file under the filters; null when dismissed. */
  open: (args: { title?: string; filters: { name: string; extensions: string[] }[] }) =>
    ipc().invoke<string | null>("shell:dialog.open", { ...args, directory: false }),
};

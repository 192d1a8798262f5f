// The names of the commands the pages may call are the back end's (generated from its command
// table); a name outside that table does not compile. The plumbing's own commands carry their
// argument and answer types here; a feature declares its commands' types in its api.ts with
// `command<Args, Answer>(name)`. A command without either takes any argument object and
// answers `unknown`.
import type { CommandName } from "./generated/commandNames";

export type { CommandName } from "./generated/commandNames";

interface Signature<Args, Answer> {
  args: Args;
  answer: Answer;
}

/** Every key must be a command of the back end; the check names the stray key when it is not. */
type OnlyCommands<T> = { [K in keyof T]: K extends CommandName ? T[K] : `${K & string} is not a command of the back end` };

type Signatures = OnlyCommands<{
  // The raw settings record; the views keep the fields they know (features/settings/frameSettings.ts).
  load_settings: Signature<void, unknown>;
  set_topmost: Signature<{ topmost: boolean }, null>;
  hide_main_window: Signature<void, null>;
  is_tray_shown: Signature<void, boolean>;
  open_capture_diagnostics_folder: Signature<void, null>;
  get_administrator_status: Signature<void, boolean>;
}>;

type Typed = keyof Signatures;

export type CommandArgs<C extends CommandName> = C extends Typed
  ? Signatures[C] extends Signature<infer A, unknown>
    ? A
    : never
  : Record<string, unknown> | void;

export type CommandAnswer<C extends CommandName> = C extends Typed
  ? Signatures[C] extends Signature<unknown, infer R>
    ? R
    : never
  : unknown;

/** The argument list of a call: nothing for commands without arguments, else their object. */
export type CommandArgList<C extends CommandName> = void extends CommandArgs<C> ? [args?: CommandArgs<C> & object] : [args: CommandArgs<C>];

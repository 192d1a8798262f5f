// The one table of commands the pages may call: the names are the back end's (generated from
// its command table), and the commands the views call carry their argument and answer types
// here. A name outside the back end's table does not compile; a command without an entry here
// takes any argument object and answers `unknown`.
import type { DiagnosticEvent } from "../boot/errors";
import type { FrozenCaptureContext, FrozenRegion } from "../features/frozen-capture/frozenCapture";
import type { HudSnapshot } from "../features/recording/recordingSession";
import type { SourceAppIdentity, SourceApplication, SourceAppOverview, SourceAppRule, SourceEvidence } from "../features/source-apps/api";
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
  // Whether the journal took the event (false when writing is off or the event was dropped).
  record_app_diagnostic: Signature<{ event: DiagnosticEvent }, boolean>;
  get_administrator_status: Signature<void, boolean>;
  // The frozen capture: the main window's part, then the selector windows' (a selector is known by its label).
  request_screenshot_capture: Signature<void, null>;
  await_frozen_capture_ready: Signature<{ captureId: string }, boolean>;
  // A status byte (0 none, 1 image, 2 image but superseded, 3 superseded), then the PNG.
  capture_frozen_screenshot: Signature<{ captureId: string; rendererInstanceId: string; backgroundMain?: boolean | null }, Uint8Array>;
  get_frozen_capture_context: Signature<void, FrozenCaptureContext>;
  read_frozen_capture_preview: Signature<void, Uint8Array>;
  frozen_capture_selector_ready: Signature<void, null>;
  confirm_frozen_capture: Signature<{ region: FrozenRegion }, null>;
  cancel_frozen_capture: Signature<{ failed?: boolean | null }, null>;
  // The recording HUD: the main window publishes, the HUD window reads, acknowledges and acts.
  update_screenshot_recording_hud: Signature<{ snapshot: HudSnapshot }, null>;
  get_screenshot_recording_hud: Signature<void, HudSnapshot | null>;
  show_screenshot_recording_hud: Signature<{ epoch: number; revision: number }, null>;
  screenshot_recording_action: Signature<{ action: string; sessionId: string }, null>;
  // Source applications and their rules.
  list_source_applications: Signature<void, SourceAppOverview>;
  preview_source_application: Signature<{ path: string }, SourceAppIdentity>;
  save_source_application_rule: Signature<SourceAppRule, null>;
  set_source_application_excluded: Signature<{ appId: string; excluded: boolean; expectedRowVersion: number }, null>;
  get_record_source_application: Signature<
    { kind: "ocr" | "paste" | "path_ref"; recordId: string },
    { application: SourceApplication; evidence: SourceEvidence } | null
  >;
  set_source_applications_enabled: Signature<{ enabled: boolean }, null>;
  set_source_app_auto_tag_enabled: Signature<{ enabled: boolean }, null>;
  set_handy_collection_enabled: Signature<{ enabled: boolean }, null>;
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

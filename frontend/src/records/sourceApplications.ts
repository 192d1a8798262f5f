// The program a record came from and its rules, as the record menu and the rules view both read
// them: the record's source application, and excluding that program from collection.
import { command } from "../ipc";
import type { RecordKind } from "./reference";

export type SourceEvidence =
  | "clipboard_owner"
  | "application_declared"
  | "application_history"
  | "screenshot_region"
  | "screenshot_foreground"
  | "foreground";

export interface SourceAppIdentity {
  id: string;
  name: string;
  path: string;
  platform: string;
}

export interface SourceApplication extends SourceAppIdentity {
  lastSeenAt: number | null;
  lastEvidence: SourceEvidence | null;
  excluded: boolean;
  allowInferred: boolean;
  tagIds: string[];
  rowVersion: number;
}

export const setSourceApplicationExcluded = command<{ appId: string; excluded: boolean; expectedRowVersion: number }, null>(
  "set_source_application_excluded",
);
export const getRecordSourceApplication = command<
  { kind: RecordKind; recordId: string },
  { application: SourceApplication; evidence: SourceEvidence } | null
>("get_record_source_application");

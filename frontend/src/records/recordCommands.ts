// Record reads and moves that several views make; each view reads the answer in its own shape.
import { command } from "../ipc";
import type { RecordKind } from "./reference";

export const getHistoryRecordCommand = command<{ recordId: string }, unknown>("get_history_record");
export const getRecordNoteCommand = command<{ kind: RecordKind; recordId: string }, unknown>("get_record_note");
/** Moves archived image records back into the active history, keeping them. */
export const moveArchivedHistoryToActive = command<{ ids: string[] }, unknown>("move_archived_history_to_active");

export interface RetentionCounts {
  ocr_archived: number;
  paste_archived: number;
  path_ref_archived: number;
}
export type RetentionCandidate = { key: string; value: unknown };
/** Applies the retention rules now; without arguments, the saved ones to every kind. */
export const enforceHistoryRetention = command<
  { applyImageCount: boolean; applyCountKinds: RecordKind[]; candidate?: RetentionCandidate; expectedArchived?: [number, number, number] } | void,
  RetentionCounts
>("enforce_history_retention");

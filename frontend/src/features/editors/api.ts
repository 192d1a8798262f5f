// The record editors' commands: a record's note, the pasted text with its versions, and the
// recognised text's revisions. Every write names the revision it was made on and fails on a
// newer one; the editors check the snapshots they read.
import { command, type CommandCall } from "../../ipc";
import type { ImageHistoryItem } from "../../record-lists";
import { getRecordNoteCommand, type AiReview, type RecordKind } from "../../records";


export interface Note {
  content: string;
  rowVersion: number;
  storageRevision: number;
  updatedAtMs: number | null;
  tagIds: string[];
  privacyReviewPending: boolean;
  /** Notes that lost when two devices changed this note at once, newest first. */
  keptVersions: { content: string; keptAtMs: number }[];
}

export interface PasteSnapshot {
  record: { id: string; selectedVersionId: string | null; tagIds?: string[]; privacyReviewPending?: boolean; [key: string]: unknown };
  text: string;
  token: string;
  storageRevision: number;
  versions: Array<{ id: string; ordinal: number; savedAt?: number }>;
}

export type PasteTextAction = { kind: "save"; text: string } | { kind: "select"; version_id: string } | { kind: "delete"; version_id: string };

export interface OcrTextSnapshot {
  record: { id: string; rowVersion: number; result?: string; versions?: Array<{ id: string; result?: string }> };
  storageRevision: number;
}

export const getRecordNote = getRecordNoteCommand as CommandCall<{ kind: RecordKind; recordId: string }, Partial<Note> | null>;
/** Answers the note as stored. */
export const saveRecordNote = command<{ kind: RecordKind; recordId: string; expectedRowVersion: number; storageRevision: number; content: string }, Note>(
  "save_record_note",
);

export const getPasteTextSnapshot = command<{ recordId: string }, PasteSnapshot | null>("get_paste_text_snapshot");
/** Answers the snapshot after the change. */
export const mutatePasteText = command<
  { mutation: { recordId: string; token: string; storageRevision: number; requestId: string; action: PasteTextAction } },
  PasteSnapshot | null
>("mutate_paste_text");

export const getOcrTextEditSnapshot = command<{ recordId: string }, OcrTextSnapshot | null>("get_ocr_text_edit_snapshot");
/** Answers the record with the new revision. */
export const saveOcrTextRevision = command<
  { recordId: string; expectedRowVersion: number; storageRevision: number; baseVersionId: string | null; requestId: string; text: string } & AiReview,
  ImageHistoryItem | null
>("save_ocr_text_revision");

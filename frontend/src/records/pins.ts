// Record pins: which records may be pinned in a scope, the pin commands (a pin list answers every
// pin of the kind in the scope afterwards; the readers here check it) and the pins-changed window
// event. Putting earlier pins back after an undo is the content operations' restorePins.
import { command } from "../ipc";
import type { RecordKind } from "./reference";

export type PinScope = "history" | "archive" | "favorites";

export interface PinEntry {
  id: string;
  position: number;
}

interface PinList {
  kind: RecordKind;
  scope: PinScope;
}
/** A change of several pins: the pins after it and what the undo and the archive notice need. */
export interface PinChange {
  pins?: PinEntry[];
  recordIds?: string[];
  previousPins?: PinEntry[];
  undoToken?: string | null;
  archivedCount?: number;
}

export const queryRecordPinsCommand = command<PinList, PinEntry[]>("query_record_pins");
export const setRecordPinCommand = command<PinList & { recordId: string; pinned: boolean }, PinEntry[]>("set_record_pin");
export const reorderRecordPinsCommand = command<PinList & { recordIds: string[] }, PinEntry[]>("reorder_record_pins");
/** History unpins go through the retention rule and may archive; the answer carries the undo token. */
export const unpinHistoryRecords = command<{ kind: RecordKind; recordIds: string[]; groupId?: string }, PinChange | null>(
  "unpin_history_records",
);
export const undoHistoryUnpin = command<{ undoToken: string }, null>("undo_history_unpin");
export const setRecordGroupPin = command<PinList & { groupId: string; expectedRecordIds: string[]; pinned: boolean }, PinChange | null>(
  "set_record_group_pin",
);
export const setRecordSelectionPins = command<PinList & { recordIds: string[]; pinned: boolean }, PinChange | null>(
  "set_record_selection_pins",
);

export const RECORD_PINS_CHANGED = "tessmark:record-pins-changed";

export interface PinsChangedDetail {
  kind: RecordKind;
  scope: PinScope;
}

/** In the archive only archived records, in favorites only favorited ones, elsewhere every record. */
export function isPinnableInScope(record: { archiveMonth?: unknown; favoritedAt?: unknown }, scope: string): boolean {
  if (scope === "archive") return record.archiveMonth !== null && record.archiveMonth !== undefined && record.archiveMonth !== "";
  if (scope === "favorites") return record.favoritedAt !== null && record.favoritedAt !== undefined && record.favoritedAt !== 0;
  return true;
}

/** A pin list answer: entries with a string id and a numeric position, in position order. */
export function readPinList(answer: unknown): PinEntry[] {
  if (!Array.isArray(answer)) throw new Error("invalid pin list");
  const pins = answer.map((entry) => {
    const id = (entry as { id?: unknown })?.id;
    const position = (entry as { position?: unknown })?.position;
    if (typeof id !== "string" || typeof position !== "number") throw new Error("invalid pin list");
    return { id, position };
  });
  return pins.sort((a, b) => a.position - b.position);
}

export async function queryRecordPins(kind: RecordKind, scope: PinScope = "history"): Promise<PinEntry[]> {
  return readPinList(await queryRecordPinsCommand({ kind, scope }));
}

export async function setRecordPin(kind: RecordKind, scope: PinScope, recordId: string, pinned: boolean): Promise<PinEntry[]> {
  return readPinList(await setRecordPinCommand({ kind, scope, recordId, pinned }));
}

export async function reorderRecordPins(kind: RecordKind, scope: PinScope, recordIds: string[]): Promise<PinEntry[]> {
  return readPinList(await reorderRecordPinsCommand({ kind, scope, recordIds }));
}

/** Tells every view that the pins of a kind in a scope changed. */
export function announcePinsChanged(kind: RecordKind, scope: PinScope = "history"): void {
  window.dispatchEvent(new CustomEvent<PinsChangedDetail>(RECORD_PINS_CHANGED, { detail: { kind, scope } }));
}

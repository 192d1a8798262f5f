// Record pins: which records may be pinned in a scope, the pin commands, the pins-changed window
// event, and putting earlier pins back after an undo.
import { invoke } from "../../ipc";

export type RecordKind = "ocr" | "paste" | "path_ref";
export type PinScope = "history" | "archive" | "favorites";

export interface PinEntry {
  id: string;
  position: number;
}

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
  return readPinList(await invoke("query_record_pins", { kind, scope }));
}

export async function setRecordPin(kind: RecordKind, scope: PinScope, recordId: string, pinned: boolean): Promise<PinEntry[]> {
  return readPinList(await invoke("set_record_pin", { kind, scope, recordId, pinned }));
}

export async function reorderRecordPins(kind: RecordKind, scope: PinScope, recordIds: string[]): Promise<PinEntry[]> {
  return readPinList(await invoke("reorder_record_pins", { kind, scope, recordIds }));
}

/** Tells every view that the pins of a kind in a scope changed. */
export function announcePinsChanged(kind: RecordKind, scope: PinScope = "history"): void {
  window.dispatchEvent(new CustomEvent<PinsChangedDetail>(RECORD_PINS_CHANGED, { detail: { kind, scope } }));
}

/**
 * The pin order after restoring: the current order with each restored id placed after its nearest
 * earlier neighbour (by old position) that is still pinned, else before its nearest later one that
 * is, else at its old index (capped at the list's length). Ids already pinned keep their place.
 */
export function restoredPinOrder(current: readonly string[], previous: readonly PinEntry[], restoredIds: readonly string[]): string[] {
  const order = [...current];
  const oldOrder = [...previous].sort((a, b) => a.position - b.position).map((p) => p.id);
  const restoring = restoredIds.filter((id) => oldOrder.includes(id));
  // Restore the earliest first, so a restored id can serve as the neighbour of the next one.
  restoring.sort((a, b) => oldOrder.indexOf(a) - oldOrder.indexOf(b));
  for (const id of restoring) {
    if (order.includes(id)) continue;
    const oldIndex = oldOrder.indexOf(id);
    let placed = false;
    for (let i = oldIndex - 1; i >= 0 && !placed; i--) {
      const at = order.indexOf(oldOrder[i]);
      if (at >= 0) {
        order.splice(at + 1, 0, id);
        placed = true;
      }
    }
    for (let i = oldIndex + 1; i < oldOrder.length && !placed; i++) {
      const at = order.indexOf(oldOrder[i]);
      if (at >= 0) {
        order.splice(at, 0, id);
        placed = true;
      }
    }
    if (!placed) order.splice(Math.min(oldIndex, order.length), 0, id);
  }
  return order;
}

export interface RestorePinsResult {
  pins: PinEntry[];
  error: unknown;
}

/**
 * Pins again the ids that were pinned before and are still in the list, one by one, then sends
 * the restored order when it differs from the last answer. The pins-changed event goes out
 * whether or not this worked; a failure is answered, not thrown, so the caller shows it.
 */
export async function restoreRecordPins(
  kind: RecordKind,
  scope: PinScope,
  previousPins: readonly PinEntry[],
  listedIds: readonly string[],
): Promise<RestorePinsResult> {
  const listed = new Set(listedIds);
  const wasPinned = new Set(previousPins.map((p) => p.id));
  const restoring = [...previousPins].sort((a, b) => a.position - b.position).map((p) => p.id).filter((id) => listed.has(id));
  let pins: PinEntry[] = [];
  try {
    pins = await queryRecordPins(kind, scope);
    const pinnedNow = new Set(pins.map((p) => p.id));
    const toPin = restoring.filter((id) => !pinnedNow.has(id) && wasPinned.has(id));
    if (toPin.length === 0) return { pins, error: null };
    for (const id of toPin) pins = await setRecordPin(kind, scope, id, true);
    const answered = pins.map((p) => p.id);
    const withoutRestored = answered.filter((id) => !toPin.includes(id));
    const wanted = restoredPinOrder(withoutRestored, previousPins, toPin);
    if (wanted.length === answered.length && wanted.some((id, i) => id !== answered[i])) {
      pins = await reorderRecordPins(kind, scope, wanted);
    }
    return { pins, error: null };
  } catch (error) {
    return { pins, error };
  } finally {
    announcePinsChanged(kind, scope);
  }
}

// Whether a `tessmark:lan-sync-history-changed` detail names a record: what a window shows
// of that record is read again once the sync applied a change to it.
import type { RecordKind } from "./reference";

const RECEIVED_LIST: Record<RecordKind, string> = { ocr: "receivedIds", paste: "receivedPasteIds", path_ref: "receivedPathIds" };

export function syncChangeNamesRecord(detail: unknown, kind: RecordKind, recordId: string): boolean {
  const ids = (detail as Record<string, unknown> | null | undefined)?.[RECEIVED_LIST[kind]];
  return Array.isArray(ids) && ids.includes(recordId);
}

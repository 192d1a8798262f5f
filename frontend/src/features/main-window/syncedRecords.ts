// After a LAN sync change, the image records the window shows (the result view and the preview
// overlay) are read again, on the history write chain so a refresh never overlaps a write: a
// received record shows its new content, an archived or removed one leaves the view.
import { errorText } from "../../feedback/failureNotice";
import { translate } from "../../i18n/catalogue";
import { closeOpenedRecord, openedHistory, replaceOpenedRecord, onHistoryChain } from "../../recognition";
import { previewState, updatePreviewRecord } from "../../record-lists";
import { toast } from "../../feedback/toast";
import { getImageHistoryItem } from "../history";
import { currentSettings } from "../../app-settings";

/** Ids among `changed` that a view shows now. */
function shownIds(changed: ReadonlySet<string>): string[] {
  const shown = new Set<string>();
  const opened = openedHistory()?.record.id;
  if (opened && changed.has(opened)) shown.add(opened);
  const target = previewState().target;
  if (target?.kind === "ocr" && changed.has(target.id)) shown.add(target.id);
  return [...shown];
}

export function refreshShownSyncedRecords(summary: { receivedIds: readonly string[]; archivedIds: readonly string[] }): Promise<void> {
  const changed = new Set([...summary.receivedIds, ...summary.archivedIds]);
  return onHistoryChain(async () => {
    for (const id of shownIds(changed)) {
      const record = await getImageHistoryItem({ recordId: id });
      if (record && typeof record === "object") {
        replaceOpenedRecord(record);
        updatePreviewRecord("ocr", id, record);
      } else {
        closeOpenedRecord(id);
        updatePreviewRecord("ocr", id, null);
      }
    }
  }).catch((error) => {
    toast({ kind: "error", key: "lan-sync-history-refresh", text: translate(currentSettings().language, "lan_sync_history_refresh_failed", errorText(error)) });
  });
}

/** A note edited here and on another device at once: the later edit stayed, the other one is
 *  kept with the note; the device whose own edit yielded says so too. */
export function showNoteConflict(payload: unknown): void {
  const { recordId, otherNote, lostNote, ownEditLost } = (payload ?? {}) as { recordId?: unknown; otherNote?: unknown; lostNote?: unknown; ownEditLost?: unknown };
  if (typeof recordId !== "string" || typeof otherNote !== "string") return;
  const shown = ownEditLost === true && typeof lostNote === "string" ? lostNote : otherNote;
  const text = shown.length > 200 ? `${shown.slice(0, 200)}…` : shown;
  const key = ownEditLost === true ? "lan_sync_note_replaced" : "lan_sync_note_conflict";
  toast({ kind: "warning", key: `lan-sync-note-conflict-${recordId}`, durationMs: 0, text: translate(currentSettings().language, key, text || "—") });
}

const REPLACED_PART_TEXTS = {
  favorite: "lan_sync_part_replaced_favorite",
  group: "lan_sync_part_replaced_group",
  pins: "lan_sync_part_replaced_pins",
  tags: "lan_sync_part_replaced_tags",
} as const;

/** Parts of a record edited here that gave way to another device's edit made at the same time:
 *  one notice per record, a sentence per part. */
export function showPartsReplaced(payload: unknown): void {
  const { recordId, parts } = (payload ?? {}) as { recordId?: unknown; parts?: unknown };
  if (typeof recordId !== "string" || !Array.isArray(parts)) return;
  const language = currentSettings().language;
  const texts = Object.entries(REPLACED_PART_TEXTS)
    .filter(([part]) => parts.includes(part))
    .map(([, key]) => translate(language, key));
  if (texts.length === 0) return;
  const separator = language === "zh_CN" ? "" : " ";
  toast({ kind: "warning", key: `lan-sync-parts-replaced-${recordId}`, durationMs: 0, text: texts.join(separator) });
}

// Back-end events that change what the history lists hold (clipboard collection, LAN sync, the
// AI assistant's edits), passed on as the window events the lists reload on. Saved-content
// events are summed per kind for 100 ms so a burst causes one reload; the image list learns how
// many images arrived, so its reload keeps the loaded rows plus the new ones. Promotions are passed
// on at once after a quiet spell and merged per kind while a burst lasts (an import of many files
// promotes them one by one). Images that sync
// created are offered to automatic recognition and marked as newly received, and the records the
// window shows are read again. Images clipboard collection kept are offered to automatic
// recognition too.
import { listen } from "../../ipc";
import { markReceived, observeSyncSession } from "../lan-sync";
import { offerCollectedImages, offerReceivedImages } from "../../recognition";
import { refreshShownSyncedRecords, showNoteConflict, showPartsReplaced } from "./syncedRecords";
import { burstCoalescer } from "../../state/burstCoalescer";
import { isContentKind, type RecordKind } from "../../records";

export const SAVED_COALESCE_MS = 100;
type Kind = RecordKind;
const isKind = isContentKind;

/**
 * A `clipboard-collection-saved` payload, or null when its kind or count is not usable.
 * `tagsUnchanged`: the save said it gave no tag and archived nothing (unsaid counts as changed).
 */
export function savedPayload(payload: unknown): { kind: Kind; count: number; recordIds: string[]; tagsUnchanged: boolean } | null {
  const { kind, count, recordIds, tagsUnchanged } = (payload ?? {}) as { kind?: unknown; count?: unknown; recordIds?: unknown; tagsUnchanged?: unknown };
  if (!isKind(kind) || typeof count !== "number" || !Number.isSafeInteger(count) || count <= 0) return null;
  const ids = Array.isArray(recordIds) ? recordIds.filter((id): id is string => typeof id === "string" && id !== "") : [];
  return { kind, count, recordIds: ids, tagsUnchanged: tagsUnchanged === true };
}

const ID_LISTS = ["receivedIds", "createdImageIds", "receivedPasteIds", "createdPasteIds", "receivedPathIds", "createdPathIds", "archivedIds"] as const;
export type SyncSummary = Record<(typeof ID_LISTS)[number], string[]> & { auxiliaryChanged: boolean };

/** The LAN sync change summary with distinct non-empty ids; created ids only when also received. */
export function syncSummary(payload: unknown): SyncSummary {
  const raw = (payload ?? {}) as Record<string, unknown>;
  const ids = (value: unknown) => (Array.isArray(value) ? [...new Set(value.filter((id): id is string => typeof id === "string" && id !== ""))] : []);
  const out = { ...Object.fromEntries(ID_LISTS.map((name) => [name, ids(raw[name])])), auxiliaryChanged: false } as SyncSummary;
  const within = (created: string[], received: string[]) => created.filter((id) => received.includes(id));
  out.createdImageIds = within(out.createdImageIds, out.receivedIds);
  out.createdPasteIds = within(out.createdPasteIds, out.receivedPasteIds);
  out.createdPathIds = within(out.createdPathIds, out.receivedPathIds);
  out.auxiliaryChanged = raw.auxiliaryChanged === true;
  return out;
}

export function syncSummaryIsEmpty(summary: SyncSummary): boolean {
  return (
    summary.receivedIds.length + summary.receivedPasteIds.length + summary.receivedPathIds.length + summary.archivedIds.length === 0 &&
    !summary.auxiliaryChanged
  );
}

const send = (name: string, detail: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

/** Subscribes for the window's lifetime; returns the undo. */
export function installHistoryEventRelay(): () => void {
  let disposed = false;
  const pending = new Map<Kind, number>();
  // Whether every save of the burst said the tag list stays as it is.
  let tagsUnchanged = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    const counts = Object.fromEntries(pending);
    pending.clear();
    const tags = tagsUnchanged ? { tagsUnchanged: true } : {};
    tagsUnchanged = true;
    if (disposed) return;
    // `added` counts the images; the paste and path lists take their own counts from the event.
    // Records just collected belong to no group.
    send("tessmark:history-data-changed", { kinds: Object.keys(counts), added: counts.ocr ?? 0, background: true, groupsUnchanged: true, ...tags });
  };
  const promoted = new Set<Kind>();
  const promotions = burstCoalescer(() => {
    const kinds = [...promoted];
    promoted.clear();
    // A record collected again only moves up its list.
    for (const kind of kinds) send("tessmark:image-group-records-changed", { kind, groupsUnchanged: true });
  });
  const subscriptions = [
    listen("clipboard-collection-saved", (event) => {
      const saved = savedPayload(event.payload);
      if (disposed || !saved) return;
      if (saved.kind === "ocr") offerCollectedImages(saved.recordIds);
      pending.set(saved.kind, (pending.get(saved.kind) ?? 0) + saved.count);
      tagsUnchanged &&= saved.tagsUnchanged;
      timer ??= setTimeout(flush, SAVED_COALESCE_MS);
    }),
    listen("clipboard-collection-promoted", (event) => {
      const { kind, ids } = (event.payload ?? {}) as { kind?: unknown; ids?: unknown };
      if (disposed || !isKind(kind) || !Array.isArray(ids) || ids.length === 0) return;
      promoted.add(kind);
      promotions.ask();
    }),
    listen("lan-sync-history-changed", (event) => {
      const summary = syncSummary(event.payload);
      if (disposed || syncSummaryIsEmpty(summary)) return;
      offerReceivedImages(summary.createdImageIds);
      markReceived(summary);
      send("tessmark:lan-sync-history-changed", summary);
      void refreshShownSyncedRecords(summary);
    }),
    listen("lan-sync-note-conflict", (event) => {
      if (!disposed) showNoteConflict(event.payload);
    }),
    listen("lan-sync-parts-replaced", (event) => {
      if (!disposed) showPartsReplaced(event.payload);
    }),
    listen("lan-sync-status", (event) => {
      if (!disposed) observeSyncSession(event.payload);
    }),
    listen("ai-workspace-changed", () => {
      if (disposed) return;
      send("tessmark:lan-sync-history-changed", { auxiliaryChanged: true });
      send("tessmark:ai-workspace-changed", null);
    }),
  ];
  for (const [index, subscription] of subscriptions.entries()) {
    subscription.catch((error) => console.error(`History event listener failed (${index})`, error));
  }
  return () => {
    disposed = true;
    if (timer) clearTimeout(timer);
    promotions.cancel();
    for (const subscription of subscriptions) void subscription.then((undo) => undo()).catch(() => undefined);
  };
}

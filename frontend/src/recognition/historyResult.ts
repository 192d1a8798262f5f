// The history record opened in the image workspace's result tab, and the ordered ids of the list
// it was opened from (for "previous" / "next"). The image list writes here; the result view reads.
import { useSyncExternalStore } from "react";
import { updateWorkspace, workspace } from "./imageWorkspace";
import { isRevealed, useConcealmentRevision } from "../record-tags";
import { type ImageHistoryItem } from "../record-lists/historyPaging";
import { isPrivateRecord } from "../records";
import { listenerSet } from "../state/listenerSet";

export interface OpenedHistory {
  record: ImageHistoryItem;
  displayIndex: number | null;
  /** Ids of the list in its order when the record was opened. */
  order: string[];
  /** Records in the list under its filters (more than the loaded ones while pages remain). */
  total: number;
}

let opened: OpenedHistory | null = null;
let resolve: (id: string) => { record: ImageHistoryItem; displayIndex: number | null } | null = () => null;
const listeners = listenerSet();

function emit(): void {
  listeners.notify();
}

export function openedHistory(): OpenedHistory | null {
  return opened;
}

export function useOpenedHistory(): OpenedHistory | null {
  return useSyncExternalStore(
    (l) => {
      return listeners.subscribe(l);
    },
    () => opened,
  );
}

/** How the result tab may show the opened record's content. */
export interface OpenedConcealment {
  /** The record is private (or its privacy check is pending) and the user has not revealed it. */
  concealed: boolean;
  /** The record is private at all: the tab offers to reveal or hide it. */
  private: boolean;
  pending: boolean;
  revealed: boolean;
}

const SHOWN: OpenedConcealment = { concealed: false, private: false, pending: false, revealed: false };

/**
 * The concealment of the record the result tab shows (`shownId`), however it got there: a click,
 * Previous/Next, a version chip. A private record stays hidden until the user reveals it.
 */
export function useOpenedConcealment(shownId: string | null | undefined): OpenedConcealment {
  const state = useOpenedHistory();
  useConcealmentRevision();
  const record = state?.record;
  if (!record || !shownId || record.id !== shownId || !isPrivateRecord(record)) return SHOWN;
  const revealed = isRevealed("ocr", record.id);
  return { concealed: !revealed, private: true, pending: record.privacyReviewPending === true, revealed };
}

/** The list tells how to find a loaded record by id (navigation reads through it). */
export function setHistoryResolver(next: typeof resolve): () => void {
  resolve = next;
  return () => {
    if (resolve === next) resolve = () => null;
  };
}

/** Shows a history record in the result tab. */
export function openHistoryRecord(record: ImageHistoryItem, displayIndex: number | null, order: string[], total = order.length): void {
  opened = { record, displayIndex, order, total: Math.max(total, order.length) };
  // The image pane shows the record whose text the result tab shows.
  const hasImage = !!record.imagePath || typeof record.imageAssetFilePk === "number";
  updateWorkspace((s) => ({
    preview: hasImage
      ? { url: "", captureId: null, itemId: null, path: record.imagePath ?? undefined, assetFilePk: record.imageAssetFilePk ?? undefined, recordId: record.id }
      : null,
    resultText: record.result ?? "",
    resultError: "",
    lastRecord: { id: record.id, result: record.result ?? "", ocrStatus: record.ocrStatus, engine: record.engine },
    resultTabRequest: s.resultTabRequest + 1,
  }));
  emit();
}

/** Replaces the shown record after a write (text revision, version deletion, favourite). */
export function replaceOpenedRecord(record: ImageHistoryItem): void {
  if (!opened || opened.record.id !== record.id) return;
  opened = { ...opened, record: { ...opened.record, ...record } };
  if (workspace().lastRecord?.id === record.id) {
    updateWorkspace({ resultText: opened.record.result ?? "", lastRecord: { id: record.id, result: opened.record.result ?? "", ocrStatus: opened.record.ocrStatus, engine: opened.record.engine } });
  }
  emit();
}

export function updateOpenedOrder(order: string[], total = order.length): void {
  if (!opened) return;
  opened = { ...opened, order, total: Math.max(total, order.length) };
  emit();
}

export function closeOpenedRecord(id?: string): void {
  if (!opened || (id && opened.record.id !== id)) return;
  opened = null;
  emit();
}

/** The neighbour in the list order, `step` = -1 for previous and +1 for next. */
export function neighbourId(state: OpenedHistory, step: -1 | 1): string | null {
  const i = state.order.indexOf(state.record.id);
  if (i < 0) return null;
  return state.order[i + step] ?? null;
}

export function navigateOpened(step: -1 | 1): boolean {
  if (!opened) return false;
  const id = neighbourId(opened, step);
  if (!id) return false;
  const found = resolve(id);
  if (!found) return false;
  openHistoryRecord(found.record, found.displayIndex, opened.order, opened.total);
  return true;
}

/** Test seam. */
export function resetOpenedForTests(): void {
  opened = null;
}

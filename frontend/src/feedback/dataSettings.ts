// Requests between views that the settings dialog and the content lists answer.
import type { RecordKind } from "../records/reference";

export const DATA_SETTINGS_PAGES = ["export", "retention", "storage", "deletion", "cleanup"] as const;
export type DataSettingsPage = (typeof DATA_SETTINGS_PAGES)[number];
export const OPEN_DATA_SETTINGS = "tessmark:open-data-settings";

/** Asks the settings dialog to open one page of the data settings. */
export function openDataSettings(page: DataSettingsPage): void {
  window.dispatchEvent(new CustomEvent<DataSettingsPage>(OPEN_DATA_SETTINGS, { detail: page }));
}

export const CLIPBOARD_COLLECTION_CLEANED = "tessmark:clipboard-collection-cleaned";

export interface ClipboardCollectionCleanedDetail {
  removedIds?: { ocr?: string[]; paste?: string[]; pathRef?: string[] };
}

/** The ids of one record kind that a clipboard-collection clean-up removed. */
export function cleanedIdsOfKind(detail: unknown, kind: RecordKind): string[] {
  const removed = (detail as ClipboardCollectionCleanedDetail | null | undefined)?.removedIds;
  const ids = removed?.[kind === "path_ref" ? "pathRef" : kind];
  return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : [];
}

// The archive browser's commands: the months holding archived records, a month's page per kind,
// and removing records from an archive month.
import { command } from "../../ipc";
import type { RecordKind } from "../../records";

export type ArchiveKind = RecordKind;
export interface ArchiveMonth {
  month: string;
  count: number;
}
export interface ArchiveCatalogue {
  ocr: ArchiveMonth[];
  paste: ArchiveMonth[];
  pathRef: ArchiveMonth[];
}

/** An archived record as a page answers it; the fields differ by kind. */
export type ArchivedItem = Record<string, unknown> & { id: string; archiveMonth?: string | null };
export interface ArchivePage {
  items: ArchivedItem[];
  nextCursor: string | null;
  total: number;
  displayIndices?: number[];
}

export interface ArchiveQuery {
  month?: string;
  startTimestamp?: number;
  endTimestamp?: number;
  pinnedFirst: true;
  search?: string;
  tagIds?: string[];
  cursor: string | null;
  limit: number;
}

export const listArchiveMonths = command<void, ArchiveCatalogue | null>("list_archive_months");
export const QUERY_ARCHIVE: Record<ArchiveKind, (query: ArchiveQuery) => Promise<ArchivePage | null>> = {
  ocr: command<ArchiveQuery, ArchivePage | null>("query_ocr_archive"),
  paste: command<ArchiveQuery, ArchivePage | null>("query_paste_archive"),
  path_ref: command<ArchiveQuery, ArchivePage | null>("query_path_ref_archive"),
};

interface MonthMutation {
  month: string;
  removeIds: string[];
  restoreRecords: unknown[];
  upsertRecords: unknown[];
}
export const mutateHistoryArchive = command<MonthMutation, { removed: unknown[] } | null>("mutate_history_archive");
export const mutatePathRefArchive = command<MonthMutation, { removed: unknown[] } | null>("mutate_path_ref_archive");
export { moveArchivedHistoryToActive } from "../../records";

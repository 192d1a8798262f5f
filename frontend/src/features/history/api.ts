// The back-end reads and writes of the per-kind history lists, with the answers checked before
// the lists use them (a malformed answer is a failed call, never an empty list).
import { command, type CommandCall } from "../../ipc";
import { type HistoryFilters, type ImageHistoryItem, type ListRecord, type Page } from "../../record-lists/historyPaging";
import { openFolder, writeClipboardText as writeClipboard } from "../../desktop/api";
import * as records from "../../records";
import { dropFirstImagePage, startFirstImagePage, takeFirstImagePage } from "./firstPage";
import { queryActiveHistoryCommand } from "./early/api";
import { asPage, firstPageArgs, pageArgs, settledFirstPage, type PageAnswer, type PageArgs } from "./pageAnswer";
export type { PageAnswer, PageArgs } from "./pageAnswer";
import { parentFolder, queryRecordPinsCommand, setRecordPinCommand, type RecordKind } from "../../records";



export interface PasteItem extends ListRecord {
  kind?: "text" | "image";
  path?: string;
  filename?: string;
  preview?: string;
  size?: number;
  line_count?: number;
  createdAt?: number;
  restoredAt?: number;
  lastEditedAt?: number | null;
  versionCount?: number;
  tagIds?: string[];
  favoritedAt?: number | null;
  archiveMonth?: string | null;
  fileStatus?: "ready" | "changed" | "missing";
  privacyReviewPending?: boolean;
}

export interface PathItem extends ListRecord {
  original_path?: string;
  backup_path?: string | null;
  filename?: string;
  size?: number;
  created_at?: number;
  restoredAt?: number;
  tagIds?: string[];
  favoritedAt?: number | null;
  archiveMonth?: string | null;
  exists?: boolean;
  lanSyncReceived?: boolean;
  lanTransferReceived?: boolean;
  privacyReviewPending?: boolean;
}



export type PageCommand = CommandCall<PageArgs, PageAnswer | null>;
const queryActiveHistory = queryActiveHistoryCommand<PageArgs & { includeVersions: boolean }, PageAnswer | null>();

/** Asks for the image list's first page as the window starts (see firstPage.ts). */
export function askFirstImagePage(): Promise<void> {
  return startFirstImagePage(queryActiveHistory);
}
export { dropFirstImagePage };
export const queryActivePasteSnippets: PageCommand = command("query_active_paste_snippets");
export const queryFavoritePasteSnippets: PageCommand = command("query_favorite_paste_snippets");
export const queryActivePathReferences: PageCommand = command("query_active_path_references");
export const queryFavoritePathReferences: PageCommand = command("query_favorite_path_references");

/** The display numbers of records under the list's filters, by record id. */
export const queryHistoryDisplayIndices = command<
  Omit<PageArgs, "pinnedFirst" | "cursor" | "limit"> & { recordIds: string[] },
  Record<string, number> | null
>("query_history_display_indices");
const getHistoryScopeSummary = command<void, unknown>("get_history_scope_summary");

// The records layer's favorite writes, answering the row of this list's kind.
type FavoriteWrite<Row> = (args: { recordId: string; favorite: boolean }) => Promise<Row | null>;
export const setHistoryFavorite = records.setHistoryFavorite as FavoriteWrite<ImageHistoryItem>;
export const setPasteFavorite = records.setPasteFavorite as FavoriteWrite<PasteItem>;
export const setPathReferenceFavorite = records.setPathReferenceFavorite as FavoriteWrite<PathItem>;
/** An image record's list row. */
export const getImageHistoryItem = records.getHistoryRecordCommand as CommandCall<{ recordId: string }, ImageHistoryItem | null>;
/** Brings soft-deleted image records back: the records restored, for the lists to put in place. */
export const undoHistoryDelete = command<{ undoToken: string }, { upserted: ImageHistoryItem[]; removedIds: string[] } | null>("undo_history_delete");



export async function readImagePage(f: HistoryFilters, cursor: string | null, limit: number): Promise<Page<ImageHistoryItem>> {
  const args = { ...pageArgs(f, cursor, limit), includeVersions: false };
  return asPage<ImageHistoryItem>((await takeFirstImagePage(args)) ?? (await queryActiveHistory(args)));
}

/**
 * The list's first page with no filters, taken from the early answer when it has already come,
 * as its first load would read it (readPages); null when the load must read: no answer yet, a
 * malformed one, or a short page with more behind it.
 */
export function takeSettledFirstImagePage(): Page<ImageHistoryItem> | null {
  const page = settledFirstPage();
  if (page) void takeFirstImagePage(firstPageArgs());
  return page;
}




export function pageReader<T extends ListRecord>(read: PageCommand) {
  return async (f: HistoryFilters, cursor: string | null, limit: number): Promise<Page<T>> => asPage<T>(await read(pageArgs(f, cursor, limit)));
}

export interface ScopeCounts {
  archiveCount: number;
  activeFavorites: boolean;
  archivedFavorites: boolean;
}
export type ScopeSummary = Record<RecordKind, ScopeCounts>;

/** The scope summary, or null when the answer fails its checks (it is then ignored). */
export function checkScopeSummary(answer: unknown): ScopeSummary | null {
  if (!answer || typeof answer !== "object") return null;
  const out: Partial<ScopeSummary> = {};
  for (const kind of records.CONTENT_KINDS) {
    const v = (answer as Record<string, unknown>)[kind] as Record<string, unknown> | undefined;
    if (!v || typeof v !== "object") return null;
    const count = v.archiveCount;
    if (typeof count !== "number" || !Number.isInteger(count) || count < 0) return null;
    if (typeof v.activeFavorites !== "boolean" || typeof v.archivedFavorites !== "boolean") return null;
    out[kind] = { archiveCount: count, activeFavorites: v.activeFavorites, archivedFavorites: v.archivedFavorites };
  }
  return out as ScopeSummary;
}

export async function readScopeSummary(): Promise<ScopeSummary | null> {
  return checkScopeSummary(await getHistoryScopeSummary());
}

export interface PinEntry {
  id: string;
  position: number;
}

export async function readPins(kind: RecordKind, scope: "history" | "favorites" = "history"): Promise<Map<string, number>> {
  const answer = await queryRecordPinsCommand({ kind, scope });
  const out = new Map<string, number>();
  if (Array.isArray(answer)) for (const p of answer) if (p && typeof p.id === "string") out.set(p.id, Number(p.position) || 0);
  return out;
}

export async function setPin(kind: RecordKind, recordId: string, pinned: boolean): Promise<Map<string, number>> {
  const answer = await setRecordPinCommand({ kind, scope: "history", recordId, pinned });
  const out = new Map<string, number>();
  if (Array.isArray(answer)) for (const p of answer) if (p && typeof p.id === "string") out.set(p.id, Number(p.position) || 0);
  return out;
}

export async function writeClipboardText(text: string): Promise<boolean> {
  return (await writeClipboard({ text })) !== false;
}


/** Opens the folder that holds a file in the file manager. */
export async function revealInFolder(path: string): Promise<void> {
  await openFolder({ path: parentFolder(path) });
}

export const HISTORY_EVENTS = [
  "tessmark:history-data-changed",
  "tessmark:image-group-records-changed",
  "tessmark:lan-sync-history-changed",
  "tessmark:history-summary-invalidated",
  "tessmark:history-availability-changed",
  "tessmark:paste-favorite-changed",
] as const;

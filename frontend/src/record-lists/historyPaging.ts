// Paging and in-place updates of the per-kind history lists: what a load asks for, how a reload
// that keeps the loaded rows reads pages, how write answers change a loaded list, and the order
// new rows take. Pure functions; the list hook (useHistoryList) owns the state and the calls.
import { sameData } from "./listRules";

export const PAGE_SIZE = 100;

/** The filters of one list; a load's answers count only while these still match. */
export interface HistoryFilters {
  search: string;
  tagIds: string[];
  includeArchived: boolean;
  onlyFavorites: boolean;
  groupsOnly: boolean;
}

export const NO_FILTERS: HistoryFilters = { search: "", tagIds: [], includeArchived: false, onlyFavorites: false, groupsOnly: false };

/** The form a load sends: search trimmed, tags sorted and unique. */
export function normalizeFilters(f: HistoryFilters): HistoryFilters {
  return {
    search: f.search.trim(),
    tagIds: [...new Set(f.tagIds)].sort(),
    includeArchived: f.includeArchived,
    onlyFavorites: f.onlyFavorites,
    groupsOnly: f.groupsOnly,
  };
}

export function filtersKey(f: HistoryFilters): string {
  const n = normalizeFilters(f);
  return JSON.stringify([n.search, n.tagIds, n.includeArchived, n.onlyFavorites, n.groupsOnly]);
}

/** True when a filter narrows the list (the empty state then offers to clear it). */
export function hasActiveFilter(f: HistoryFilters): boolean {
  const n = normalizeFilters(f);
  return n.search !== "" || n.tagIds.length > 0 || n.onlyFavorites || n.groupsOnly;
}

/** Clearing keeps the archive switch: it widens the list rather than narrowing it. */
export function clearedFilters(f: HistoryFilters): HistoryFilters {
  return { ...NO_FILTERS, includeArchived: f.includeArchived };
}

export interface ListRecord {
  id: string;
  [key: string]: unknown;
}

export interface Page<T extends ListRecord> {
  items: T[];
  nextCursor: string | null;
  total: number;
  displayIndices?: unknown;
}

export type PageReader<T extends ListRecord> = (cursor: string | null, limit: number) => Promise<Page<T>>;

/** How many rows a reload that keeps the loaded count must reach. */
export function reloadTarget(loaded: number, addedInBackground: number, loadMoreRunning: boolean): number {
  return Math.max(PAGE_SIZE, loaded + Math.max(0, addedInBackground) + (loadMoreRunning ? PAGE_SIZE : 0));
}

/**
 * The fresh rows with each row equal to a shown one (same id, same data) taken from the shown
 * list, so a reload after a write redraws only the rows that changed.
 */
export function reuseUnchanged<T extends ListRecord>(shown: readonly T[], fresh: T[]): T[] {
  if (shown.length === 0) return fresh;
  const before = new Map(shown.map((item) => [item.id, item]));
  return fresh.map((item) => {
    const old = before.get(item.id);
    return old && sameData(old, item) ? old : item;
  });
}

/** Appends items not yet present (by id); an item seen again replaces the earlier copy in place. */
export function mergeById<T extends ListRecord>(into: T[], more: T[]): T[] {
  const out = [...into];
  const at = new Map(out.map((item, i) => [item.id, i]));
  for (const item of more) {
    const i = at.get(item.id);
    if (i === undefined) {
      at.set(item.id, out.length);
      out.push(item);
    } else {
      out[i] = item;
    }
  }
  return out;
}

/**
 * Reads pages of at most 100 from the start until `target` rows are held (the last page asks for
 * what is left), the list ends, a page
 * comes back empty, or a cursor repeats (a cursor seen before would read the same rows again).
 */
export async function readPages<T extends ListRecord>(read: PageReader<T>, target: number): Promise<Page<T> & { pages: number }> {
  let items: T[] = [];
  let cursor: string | null = null;
  let total = 0;
  let displayIndices: unknown = undefined;
  let pages = 0;
  const seen = new Set<string>();
  for (;;) {
    // The last page asks only for the rows still wanted: a whole page would grow the list by up
    // to a page on every reload after a write, and each later reload would read it all again.
    const page = await read(cursor, Math.min(PAGE_SIZE, Math.max(1, target - items.length)));
    pages += 1;
    total = page.total;
    displayIndices = mergeDisplayIndices(displayIndices, page.displayIndices);
    items = mergeById(items, page.items);
    const next = page.nextCursor;
    if (page.items.length === 0 || !next || seen.has(next) || items.length >= target) {
      // The list goes on only when the last page ended on a fresh cursor.
      const more = page.items.length > 0 && !!next && !seen.has(next);
      return { items, nextCursor: more ? next : null, total, displayIndices, pages };
    }
    seen.add(next);
    cursor = next;
  }
}

function mergeDisplayIndices(a: unknown, b: unknown): unknown {
  if (a && typeof a === "object" && !Array.isArray(a) && b && typeof b === "object" && !Array.isArray(b)) return { ...a, ...b };
  return b ?? a;
}

/** A record's display number from the answer's indices (an object by id), or its own field. */
export function displayIndexOf(item: ListRecord, indices: unknown): number | null {
  if (indices && typeof indices === "object" && !Array.isArray(indices)) {
    const v = (indices as Record<string, unknown>)[item.id];
    if (typeof v === "number") return v;
  }
  return typeof item.displayIndex === "number" ? item.displayIndex : null;
}

// ---- image records --------------------------------------------------------------------------

export interface ImageHistoryItem extends ListRecord {
  timestamp?: number;
  sortKey?: number;
  restoredAt?: number;
  result?: string;
  ocrStatus?: string;
  engine?: string;
  model?: string;
  promptName?: string;
  imagePath?: string;
  imageAssetFilePk?: number;
  tagIds?: string[];
  favoritedAt?: number | null;
  archiveMonth?: string | null;
  versionCount?: number;
  latestVersionId?: string;
  displayIndex?: number;
  pinned?: boolean;
  pinPosition?: number;
  privacyReviewPending?: boolean;
}

let arrivalCounter = 0;
/** Items without an id get one on arrival, so that rows keep their identity. */
export function withIds<T extends { id?: unknown }>(items: unknown): (T & { id: string })[] {
  if (!Array.isArray(items)) return [];
  return items
    .filter((item): item is T => !!item && typeof item === "object")
    .map((item) => (typeof item.id === "string" && item.id !== "" ? (item as T & { id: string }) : { ...item, id: `local-${Date.now()}-${++arrivalCounter}` }));
}

const timeOf = (item: ImageHistoryItem): number => {
  for (const v of [item.sortKey, item.restoredAt, item.timestamp]) if (typeof v === "number" && Number.isFinite(v)) return v;
  return 0;
};

/** Pinned items first by pin position, then newest first by sort key (else restore, else creation time). */
export function compareImageItems(a: ImageHistoryItem, b: ImageHistoryItem): number {
  const pa = a.pinned === true, pb = b.pinned === true;
  if (pa !== pb) return pa ? -1 : 1;
  if (pa && pb) return (a.pinPosition ?? 0) - (b.pinPosition ?? 0);
  const d = timeOf(b) - timeOf(a);
  if (d !== 0) return d;
  return (b.timestamp ?? 0) - (a.timestamp ?? 0);
}

/** Whether a record still belongs to a list with these filters (as far as the record tells). */
export function matchesFilters(item: ImageHistoryItem, f: HistoryFilters): boolean {
  const n = normalizeFilters(f);
  if (!n.includeArchived && item.archiveMonth) return false;
  if (n.onlyFavorites && !item.favoritedAt) return false;
  if (n.tagIds.length > 0 && !(item.tagIds ?? []).some((id) => n.tagIds.includes(id))) return false;
  if (n.search) {
    const hay = `${item.result ?? ""}\n${item.promptName ?? ""}\n${typeof item.searchNoteExcerpt === "string" ? item.searchNoteExcerpt : ""}`.toLowerCase();
    if (!hay.includes(n.search.toLowerCase())) return false;
  }
  return true;
}

export interface WriteAnswer {
  upserted?: unknown;
  removedIds?: unknown;
}

export interface AppliedWrite<T> {
  items: T[];
  totalDelta: number;
  /** Removed ids that another view still shows: re-read them. */
  reread: string[];
  /** Order-relevant fields changed or rows joined: display positions must be read again. */
  orderChanged: boolean;
}

/**
 * Applies a history write's answer to a loaded list: removed ids leave, upserted records that no
 * longer match the filters leave, the others replace their row or join at their sorted place.
 */
export function applyWriteAnswer<T extends ImageHistoryItem>(
  items: T[],
  answer: WriteAnswer | null | undefined,
  filters: HistoryFilters,
  shownElsewhere: (id: string) => boolean = () => false,
): AppliedWrite<T> {
  const removed = new Set(Array.isArray(answer?.removedIds) ? answer!.removedIds.filter((x): x is string => typeof x === "string") : []);
  const rawUpserted = answer?.upserted;
  const upserted = withIds<T>(Array.isArray(rawUpserted) ? rawUpserted : rawUpserted ? [rawUpserted] : []);
  let out = items.filter((item) => !removed.has(item.id));
  let totalDelta = out.length - items.length;
  const reread = [...removed].filter((id) => shownElsewhere(id));
  let orderChanged = removed.size > 0 && totalDelta !== 0;
  for (const record of upserted) {
    const i = out.findIndex((item) => item.id === record.id);
    if (!matchesFilters(record, filters)) {
      if (i >= 0) {
        out = out.filter((_, k) => k !== i);
        totalDelta -= 1;
        orderChanged = true;
      }
      continue;
    }
    if (i >= 0) {
      const before = out[i];
      const merged = { ...before, ...record } as T;
      if (compareImageItems(before, merged) !== 0 || before.pinned !== merged.pinned) {
        out = insertSorted(out.filter((_, k) => k !== i), merged);
        orderChanged = true;
      } else {
        out = out.map((item, k) => (k === i ? merged : item));
      }
    } else {
      out = insertSorted(out, record);
      totalDelta += 1;
      orderChanged = true;
    }
  }
  return { items: out, totalDelta, reread, orderChanged };
}

function insertSorted<T extends ImageHistoryItem>(items: T[], item: T): T[] {
  const at = items.findIndex((other) => compareImageItems(item, other) < 0);
  return at < 0 ? [...items, item] : [...items.slice(0, at), item, ...items.slice(at)];
}

// ---- row texts ------------------------------------------------------------------------------

// ---- small cache of first pages ---------------------------------------------------------------

/** Recent first pages by filters, reused when only the filters changed back. */
export class FirstPageCache<T extends ListRecord> {
  private entries = new Map<string, Page<T>>();
  constructor(private readonly capacity = 6) {}
  get(key: string): Page<T> | undefined {
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
    }
    return hit;
  }
  put(key: string, page: Page<T>): void {
    this.entries.delete(key);
    this.entries.set(key, { ...page, items: page.items.slice(0, PAGE_SIZE) });
    while (this.entries.size > this.capacity) this.entries.delete(this.entries.keys().next().value as string);
  }
  clear(): void {
    this.entries.clear();
  }
}

// One page of a history list as the back end answers it, checked before a list uses it, and the
// image list's early first page read through the same check. Apart from api.ts so that the start
// reads the early page with no more code than this.
import { mergeById, NO_FILTERS, PAGE_SIZE, withIds, type HistoryFilters, type ImageHistoryItem, type ListRecord, type Page } from "../../record-lists/historyPaging";
import { settledFirstImagePage } from "./firstPage";

/** One page of a list as the back end answers it; asPage checks it. */
export interface PageAnswer {
  items?: unknown;
  nextCursor?: unknown;
  total?: unknown;
  displayIndices?: unknown;
}

/** The filters and place of one page read. */
export interface PageArgs {
  pinnedFirst: boolean;
  includeArchived: boolean;
  onlyFavorites: boolean;
  groupsOnly: boolean;
  cursor: string | null;
  limit: number;
  search?: string;
  tagIds?: string[];
}

/** The page, or a failed call when the answer is malformed (never an empty list). */
export function asPage<T extends ListRecord>(a: PageAnswer | null): Page<T> {
  if (!a || typeof a !== "object" || !Array.isArray(a.items)) throw new Error("history page answer without items");
  return {
    items: withIds<T>(a.items),
    nextCursor: typeof a.nextCursor === "string" && a.nextCursor !== "" ? a.nextCursor : null,
    total: typeof a.total === "number" && a.total >= 0 ? a.total : a.items.length,
    displayIndices: a.displayIndices,
  };
}

export function pageArgs(f: HistoryFilters, cursor: string | null, limit: number): PageArgs {
  const args: PageArgs = {
    pinnedFirst: true,
    includeArchived: f.includeArchived,
    onlyFavorites: f.onlyFavorites,
    groupsOnly: f.groupsOnly,
    cursor,
    limit,
  };
  if (f.search) args.search = f.search;
  if (f.tagIds.length > 0) args.tagIds = f.tagIds;
  return args;
}

export const firstPageArgs = () => ({ ...pageArgs(NO_FILTERS, null, PAGE_SIZE), includeVersions: false });

/** The page `takeSettledFirstImagePage` would give, left for the list to take. */
export function peekSettledFirstImagePage(): Page<ImageHistoryItem> | null {
  return settledFirstPage();
}

export function settledFirstPage(): Page<ImageHistoryItem> | null {
  const answer = settledFirstImagePage(firstPageArgs());
  if (!answer) return null;
  let page: Page<ImageHistoryItem>;
  try {
    page = asPage<ImageHistoryItem>(answer.value as PageAnswer | null);
  } catch {
    return null;
  }
  if (page.items.length > 0 && page.nextCursor && page.items.length < PAGE_SIZE) return null;
  return { ...page, items: mergeById([], page.items), nextCursor: page.items.length > 0 ? page.nextCursor : null };
}

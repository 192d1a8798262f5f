// One per-kind history list's state: the loaded rows under the current filters, paging, reloads
// that keep the loaded count, and in-place edits. Every answer is checked against the load's
// generation and filters and dropped when stale.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import {
  FirstPageCache,
  filtersKey,
  mergeById,
  NO_FILTERS,
  normalizeFilters,
  readPages,
  reloadTarget,
  reuseUnchanged,
  PAGE_SIZE,
  type HistoryFilters,
  type ListRecord,
  type Page,
} from "../../record-lists/historyPaging";

export type ReloadOutcome = "applied" | "failed" | "stale";

export type ListReader<T extends ListRecord> = (filters: HistoryFilters, cursor: string | null, limit: number) => Promise<Page<T>>;

export interface HistoryListState<T extends ListRecord> {
  items: T[];
  total: number;
  nextCursor: string | null;
  displayIndices: unknown;
  /** A blocking load (the list shows the loading text). */
  loading: boolean;
  loadingMore: boolean;
  /** The last load's failure; history writes wait until a load succeeds. */
  error: string | null;
  loadMoreError: string | null;
  loaded: boolean;
}

export interface HistoryList<T extends ListRecord> extends HistoryListState<T> {
  /** A full load of one page (filters changed, retry). */
  load(): Promise<ReloadOutcome>;
  /** Re-reads from the start keeping the loaded rows plus `added` background additions. */
  reload(added?: number): Promise<ReloadOutcome>;
  loadMore(): Promise<void>;
  /** Edits the loaded rows in place (write answers, favourites, removals). */
  edit(change: (items: T[]) => T[], totalDelta?: number): void;
}

const INITIAL = { items: [], total: 0, nextCursor: null, displayIndices: undefined, loading: true, loadingMore: false, error: null, loadMoreError: null, loaded: false };

/**
 * `initial` may give the first page with no filters at once (an answer that came before the
 * list's first render): the list then starts with it instead of reading.
 */
export function useHistoryList<T extends ListRecord>(read: ListReader<T>, filters: HistoryFilters, initial?: () => Page<T> | null): HistoryList<T> {
  const key = filtersKey(filters);
  const startedWith = useRef<string | null>(null);
  const cache = useRef(new FirstPageCache<T>());
  const [state, setState] = useState<HistoryListState<T>>(() => {
    const page = key === filtersKey(NO_FILTERS) ? (initial?.() ?? null) : null;
    if (!page) return INITIAL;
    startedWith.current = key;
    cache.current.put(key, page);
    return { ...INITIAL, items: page.items, total: page.total, nextCursor: page.nextCursor, displayIndices: page.displayIndices, loading: false, loaded: true };
  });
  const stateRef = useRef(state);
  stateRef.current = state;
  const generation = useRef(0);
  const readRef = useRef(read);
  readRef.current = read;
  const filtersRef = useRef(normalizeFilters(filters));
  const moreRunning = useRef(false);

  const set = useCallback((patch: Partial<HistoryListState<T>>) => {
    stateRef.current = { ...stateRef.current, ...patch };
    setState(stateRef.current);
  }, []);

  const run = useCallback(
    async (target: number, blocking: boolean): Promise<ReloadOutcome> => {
      const mine = ++generation.current;
      const f = filtersRef.current;
      const k = filtersKey(f);
      if (blocking) {
        const cached = cache.current.get(k);
        set(cached
          ? { items: cached.items, total: cached.total, nextCursor: cached.nextCursor, displayIndices: cached.displayIndices, loading: false, error: null, loadMoreError: null }
          : { loading: true, error: null, loadMoreError: null });
      }
      try {
        const page = await readPages<T>((cursor, limit) => readRef.current(f, cursor, limit), target);
        if (mine !== generation.current || filtersKey(filtersRef.current) !== k) return "stale";
        cache.current.put(k, page);
        const items = reuseUnchanged(stateRef.current.items, page.items);
        set({ items, total: page.total, nextCursor: page.nextCursor, displayIndices: page.displayIndices, loading: false, error: null, loaded: true });
        return "applied";
      } catch (error) {
        if (mine !== generation.current) return "stale";
        set({ loading: false, error: errorText(error) });
        return "failed";
      }
    },
    [set],
  );

  const load = useCallback(() => run(PAGE_SIZE, true), [run]);
  const reload = useCallback(
    (added = 0) => run(reloadTarget(stateRef.current.items.length, added, moreRunning.current), !stateRef.current.loaded),
    [run],
  );

  const loadMore = useCallback(async () => {
    const s = stateRef.current;
    if (moreRunning.current || !s.nextCursor || s.loading) return;
    moreRunning.current = true;
    const mine = generation.current;
    const f = filtersRef.current;
    set({ loadingMore: true, loadMoreError: null });
    try {
      const page = await readRef.current(f, s.nextCursor, PAGE_SIZE);
      if (mine !== generation.current || filtersKey(filtersRef.current) !== filtersKey(f)) return;
      const cur = stateRef.current;
      // A repeated cursor would read the same rows again: the list ends there.
      const next = page.nextCursor && page.nextCursor !== s.nextCursor && page.items.length > 0 ? page.nextCursor : null;
      set({
        items: mergeById(cur.items, page.items),
        total: page.total,
        nextCursor: next,
        displayIndices: page.displayIndices && typeof page.displayIndices === "object" ? { ...(cur.displayIndices as object), ...page.displayIndices } : cur.displayIndices,
      });
    } catch (error) {
      if (mine === generation.current) set({ loadMoreError: errorText(error) });
    } finally {
      moreRunning.current = false;
      set({ loadingMore: false });
    }
  }, [set]);

  const edit = useCallback(
    (change: (items: T[]) => T[], totalDelta = 0) => {
      const cur = stateRef.current;
      const items = change(cur.items);
      set({ items, total: Math.max(0, cur.total + totalDelta) });
      cache.current.clear();
    },
    [set],
  );

  // Any filter change reloads from the first page.
  useEffect(() => {
    filtersRef.current = normalizeFilters(filters);
    // The page the list started with is this load's answer.
    if (startedWith.current === key) {
      startedWith.current = null;
      return;
    }
    void run(PAGE_SIZE, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, run]);

  useEffect(() => () => {
    generation.current += 1;
  }, []);

  return { ...state, load, reload, loadMore, edit };
}

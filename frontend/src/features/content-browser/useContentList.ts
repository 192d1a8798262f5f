// Loading of the combined list: first page (from the page cache when it can), refreshes of the
// same query that keep as many items as were shown, and "load more" by cursor. Every load takes
// a sequence number; only the newest may change the view.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import { useContentRevision } from "../../record-lists/contentRevision";
import { firstRequestLimit, keepUnchanged, MAX_PAGE_REQUEST, mergeByKey, PAGE_SIZE, queryIdentity } from "../../record-lists/listRules";
import { sharedPageCache } from "../../record-lists/pageCache";
import { queryContentRecords, type ContentPage, type ContentPageItem, type ContentQuery } from "../../records";

export interface ListState {
  items: ContentPageItem[];
  nextCursor: string | null;
  counts: Omit<ContentPage, "items" | "nextCursor"> | null;
  loading: boolean;
  loadingMore: boolean;
  error: string | null;
}

const EMPTY: ListState = { items: [], nextCursor: null, counts: null, loading: false, loadingMore: false, error: null };

function countsOf(page: ContentPage): ListState["counts"] {
  const { items: _items, nextCursor: _next, ...counts } = page;
  return counts;
}

export function useContentList(query: ContentQuery, active: boolean, fetchPage: (q: ContentQuery) => Promise<ContentPage> = queryContentRecords) {
  const identity = queryIdentity(query);
  const contentRevision = useContentRevision();
  const [retries, setRetries] = useState(0);
  const refreshCount = contentRevision + retries;
  const [state, setState] = useState<ListState>(EMPTY);
  const stateRef = useRef(state);
  stateRef.current = state;
  const sequence = useRef(0);
  const loadedIdentity = useRef<string | null>(null);
  const moreKeys = useRef(new Set<string>());
  const queryRef = useRef(query);
  queryRef.current = query;

  const loadFirst = useCallback(async () => {
    const seq = ++sequence.current;
    const q = queryRef.current;
    const id = queryIdentity(q);
    const sameQuery = loadedIdentity.current === id;
    if (!sameQuery) {
      moreKeys.current.clear();
      setState((s) => ({ ...s, items: [], nextCursor: null, error: null }));
    }
    const cacheKey = `${refreshCount}:${id}`;
    const cached = sharedPageCache.get(cacheKey) as ContentPage | undefined;
    if (cached) {
      loadedIdentity.current = id;
      const items = sameQuery ? keepUnchanged(stateRef.current.items, cached.items) : cached.items;
      setState({ items, nextCursor: cached.nextCursor, counts: countsOf(cached), loading: false, loadingMore: false, error: null });
      return;
    }
    const shown = sameQuery ? stateRef.current.items.length : 0;
    const revision = sharedPageCache.revisionText();
    setState((s) => ({ ...s, loading: true }));
    try {
      const page = await fetchPage({ ...q, cursor: null, limit: firstRequestLimit(sameQuery, shown) });
      let items = page.items;
      let next = page.nextCursor;
      while (items.length < shown && next) {
        const more = await fetchPage({ ...q, cursor: next, limit: Math.min(MAX_PAGE_REQUEST, shown - items.length) });
        if (seq !== sequence.current) return;
        items = mergeByKey(items, more.items);
        next = more.nextCursor;
      }
      if (seq !== sequence.current) return;
      if (page.items.length <= PAGE_SIZE) sharedPageCache.set(cacheKey, page, revision);
      loadedIdentity.current = id;
      // Rows that did not change keep their objects, so only changed cards are drawn again.
      if (sameQuery) items = keepUnchanged(stateRef.current.items, items);
      setState({ items, nextCursor: next, counts: countsOf(page), loading: false, loadingMore: false, error: null });
    } catch (error) {
      if (seq !== sequence.current) return;
      setState((s) => ({ ...s, loading: false, error: errorText(error) }));
    }
  }, [fetchPage, refreshCount]);

  const loadMore = useCallback(async () => {
    const current = stateRef.current;
    const cursor = current.nextCursor;
    if (!cursor || current.loading || current.loadingMore) return;
    const onceKey = `${identity}:${cursor}`;
    if (moreKeys.current.has(onceKey)) return;
    moreKeys.current.add(onceKey);
    const seq = ++sequence.current;
    setState((s) => ({ ...s, loadingMore: true }));
    try {
      const page = await fetchPage({ ...queryRef.current, cursor, limit: PAGE_SIZE });
      if (seq !== sequence.current) return;
      setState((s) => ({ ...s, items: mergeByKey(s.items, page.items), nextCursor: page.nextCursor, counts: countsOf(page), loadingMore: false, error: null }));
    } catch (error) {
      moreKeys.current.delete(onceKey);
      if (seq !== sequence.current) return;
      setState((s) => ({ ...s, loadingMore: false, error: errorText(error) }));
    }
  }, [fetchPage, identity]);

  useEffect(() => {
    if (active) void loadFirst();
  }, [active, identity, loadFirst]);

  // A view that goes away drops its pending answers.
  useEffect(
    () => () => {
      sequence.current += 1;
    },
    [],
  );

  const retry = useCallback(() => setRetries((n) => n + 1), []);
  return { ...state, identity, loadMore, retry };
}

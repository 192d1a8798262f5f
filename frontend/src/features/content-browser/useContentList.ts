// Loading of the combined list: first page (from the page cache when it can), refreshes of the
// same query that keep as many items as were shown, and "load more" by cursor. Every load takes
// a sequence number; only the newest may change the view. A content change starts the refresh
// from the change itself, before anything it makes the window draw, and the list draws once,
// with the answer: behind a render of a long list the read would start 20-30 ms late.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import { contentRevision, subscribeContentRevision } from "../../record-lists/contentRevision";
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
  /** The content revision the shown rows were read at (-1 before the first answer). */
  revision: number;
}

const EMPTY: ListState = { items: [], nextCursor: null, counts: null, loading: false, loadingMore: false, error: null, revision: -1 };

/** A refresh of shown rows that takes longer than this says so; a quicker one draws only its answer. */
export const SLOW_REFRESH_MS = 400;

function countsOf(page: ContentPage): ListState["counts"] {
  const { items: _items, nextCursor: _next, ...counts } = page;
  return counts;
}

export function useContentList(query: ContentQuery, active: boolean, fetchPage: (q: ContentQuery) => Promise<ContentPage> = queryContentRecords) {
  const identity = queryIdentity(query);
  const [retries, setRetries] = useState(0);
  const retriesRef = useRef(retries);
  retriesRef.current = retries;
  const [state, setState] = useState<ListState>(EMPTY);
  // Written with every change, so that a load started outside a render sees the newest state.
  const stateRef = useRef(state);
  const put = useCallback((next: ListState | ((s: ListState) => ListState)) => {
    stateRef.current = typeof next === "function" ? next(stateRef.current) : next;
    setState(stateRef.current);
  }, []);
  const sequence = useRef(0);
  const loadedIdentity = useRef<string | null>(null);
  const moreKeys = useRef(new Set<string>());
  const queryRef = useRef(query);
  queryRef.current = query;
  const fetchRef = useRef(fetchPage);
  fetchRef.current = fetchPage;
  // The sequence number of the first-page read in flight, and whether "load more" was asked meanwhile.
  const firstRunning = useRef<number | null>(null);
  const moreAsked = useRef(false);
  const loadMoreRef = useRef<() => Promise<void>>(async () => undefined);
  const firstDone = useCallback((seq: number | null) => {
    if (seq !== null && firstRunning.current !== seq) return;
    firstRunning.current = null;
    if (!moreAsked.current || (seq !== null && seq !== sequence.current)) return;
    moreAsked.current = false;
    void loadMoreRef.current();
  }, []);

  const loadFirst = useCallback(async () => {
    const seq = ++sequence.current;
    const revision = contentRevision();
    const q = queryRef.current;
    const fetchPage = fetchRef.current;
    const id = queryIdentity(q);
    const sameQuery = loadedIdentity.current === id;
    if (!sameQuery) {
      moreKeys.current.clear();
      put((s) => ({ ...s, items: [], nextCursor: null, error: null }));
    }
    const cacheKey = `${revision}:${retriesRef.current}:${id}`;
    const cached = sharedPageCache.get(cacheKey) as ContentPage | undefined;
    if (cached) {
      loadedIdentity.current = id;
      const items = sameQuery ? keepUnchanged(stateRef.current.items, cached.items) : cached.items;
      put({ items, nextCursor: cached.nextCursor, counts: countsOf(cached), loading: false, loadingMore: false, error: null, revision });
      firstDone(null);
      return;
    }
    const shown = sameQuery ? stateRef.current.items.length : 0;
    const cacheRevision = sharedPageCache.revisionText();
    firstRunning.current = seq;
    // Rows on show stay as they are until the answer replaces them.
    let slow: ReturnType<typeof setTimeout> | null = null;
    if (shown === 0) put((s) => ({ ...s, loading: true }));
    else slow = setTimeout(() => seq === sequence.current && put((s) => ({ ...s, loading: true })), SLOW_REFRESH_MS);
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
      if (page.items.length <= PAGE_SIZE) sharedPageCache.set(cacheKey, page, cacheRevision);
      loadedIdentity.current = id;
      // Rows that did not change keep their objects, so only changed cards are drawn again.
      if (sameQuery) items = keepUnchanged(stateRef.current.items, items);
      put({ items, nextCursor: next, counts: countsOf(page), loading: false, loadingMore: false, error: null, revision });
    } catch (error) {
      if (seq !== sequence.current) return;
      put((s) => ({ ...s, loading: false, error: errorText(error) }));
    } finally {
      if (slow) clearTimeout(slow);
      firstDone(seq);
    }
  }, [put, firstDone]);

  const loadMore = useCallback(async () => {
    // Asked while the first page is read again: done once that answer is in.
    if (firstRunning.current !== null) {
      moreAsked.current = true;
      return;
    }
    const current = stateRef.current;
    const cursor = current.nextCursor;
    if (!cursor || current.loading || current.loadingMore) return;
    const onceKey = `${identity}:${cursor}`;
    if (moreKeys.current.has(onceKey)) return;
    moreKeys.current.add(onceKey);
    const seq = ++sequence.current;
    put((s) => ({ ...s, loadingMore: true }));
    try {
      const page = await fetchRef.current({ ...queryRef.current, cursor, limit: PAGE_SIZE });
      if (seq !== sequence.current) return;
      put((s) => ({ ...s, items: mergeByKey(s.items, page.items), nextCursor: page.nextCursor, counts: countsOf(page), loadingMore: false, error: null }));
    } catch (error) {
      moreKeys.current.delete(onceKey);
      if (seq !== sequence.current) return;
      put((s) => ({ ...s, loadingMore: false, error: errorText(error) }));
    }
  }, [identity, put]);
  loadMoreRef.current = loadMore;

  useEffect(() => {
    if (active) void loadFirst();
  }, [active, identity, retries, loadFirst]);

  // A content change reads again at once; a focus change alone does not.
  useEffect(() => {
    if (!active) return;
    let seen = contentRevision();
    return subscribeContentRevision(() => {
      const now = contentRevision();
      if (now === seen) return;
      seen = now;
      void loadFirst();
    });
  }, [active, loadFirst]);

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

// The moments the Data tab's counts go stale: the window regains focus, or history changed
// elsewhere (sync, groups, edits, the clipboard-collection cleanup).
import { useEffect } from "react";

const STALE_EVENTS = [
  "focus",
  "tessmark:lan-sync-history-changed",
  "tessmark:image-group-records-changed",
  "tessmark:history-data-changed",
  "tessmark:clipboard-collection-cleaned",
];

/** Calls `read` on each of those moments while mounted; `read` should be stable (useCallback). */
export function useRereadOnHistoryChange(read: () => void) {
  useEffect(() => {
    STALE_EVENTS.forEach((e) => window.addEventListener(e, read));
    return () => STALE_EVENTS.forEach((e) => window.removeEventListener(e, read));
  }, [read]);
}

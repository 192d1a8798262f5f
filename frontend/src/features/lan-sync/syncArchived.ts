// Records that sync archived leave a multi-selection whose list does not show archived records,
// so a bulk action never reaches records the user no longer sees.
import { useEffect, useRef } from "react";

/** The archived ids of a `tessmark:lan-sync-history-changed` detail. */
export function syncArchivedIds(detail: unknown): string[] {
  const ids = (detail as { archivedIds?: unknown } | null)?.archivedIds;
  return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string" && id !== "") : [];
}

/** The selection without the archived records; the same object when none of them was selected. */
export function idsWithout(selected: Set<string>, archived: ReadonlySet<string>): Set<string> {
  const kept = [...selected].filter((id) => !archived.has(id));
  return kept.length === selected.size ? selected : new Set(kept);
}

/** As `idsWithout`, for a selection whose entries name their record through `idOf`. */
export function entriesWithout<K, V>(selected: Map<K, V>, archived: ReadonlySet<string>, idOf: (value: V) => string): Map<K, V> {
  const kept = [...selected].filter(([, value]) => !archived.has(idOf(value)));
  return kept.length === selected.size ? selected : new Map(kept);
}

/** Calls `drop` with the ids sync archived, unless the list shows archived records. */
export function useSyncArchivedLeaveSelection(showsArchived: boolean, drop: (archived: ReadonlySet<string>) => void): void {
  const dropRef = useRef(drop);
  dropRef.current = drop;
  useEffect(() => {
    if (showsArchived) return;
    const onChanged = (event: Event) => {
      const ids = syncArchivedIds((event as CustomEvent).detail);
      if (ids.length > 0) dropRef.current(new Set(ids));
    };
    window.addEventListener("tessmark:lan-sync-history-changed", onChanged);
    return () => window.removeEventListener("tessmark:lan-sync-history-changed", onChanged);
  }, [showsArchived]);
}

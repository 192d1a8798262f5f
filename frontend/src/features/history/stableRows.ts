// What lets a long per-kind list redraw only the rows that changed: rows keep their object while
// their record and pin stay the same, and the list's handlers are reached through one stable
// handle instead of fresh closures per row and render.
import { useMemo, useRef } from "react";

export type PinnedRow<T> = T & { pinned: boolean; pinPosition?: number };

/** The list's rows with their pin; an unchanged record with an unchanged pin keeps its row object. */
export function usePinnedRows<T extends { id: string }>(items: readonly T[], pins: ReadonlyMap<string, number>): PinnedRow<T>[] {
  const cache = useRef(new WeakMap<T, { position: number | undefined; row: PinnedRow<T> }>());
  return useMemo(
    () =>
      items.map((item) => {
        const position = pins.get(item.id);
        const kept = cache.current.get(item);
        if (kept && kept.position === position) return kept.row;
        const row: PinnedRow<T> = position === undefined ? { ...item, pinned: false } : { ...item, pinned: true, pinPosition: position };
        cache.current.set(item, { position, row });
        return row;
      }),
    [items, pins],
  );
}

/** A stable handle whose `current` is always this render's value. */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

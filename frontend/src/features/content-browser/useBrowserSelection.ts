// The combined list's multi-select: selecting rows (a group row selects its members), ranges
// with Shift, dragging over rows, the records of the selection that the rows do not carry, and
// the selection toolbar's pinned place.
import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { entriesWithout, useSyncArchivedLeaveSelection } from "../lan-sync";
import { MAX_SELECTION, rangeKeys, rowMembers } from "../../record-lists/listRules";
import { useDragSelection } from "../../record-lists/useDragSelection";
import { getContentRecords, type ContentPageItem, referenceKey, type ContentItem, type ContentReference } from "../../records";

export const PIN_TOOLBAR_KEY = "tessmark.record-selection-toolbar-pinned";
const readToolbarPinned = () => {
  try {
    return window.localStorage.getItem(PIN_TOOLBAR_KEY) !== "false";
  } catch {
    return true;
  }
};

export function rowRefs(row: ContentPageItem): ContentReference[] {
  if (row.groupId) return rowMembers(row);
  return row.record ? [row.record.reference] : [];
}

export function useBrowserSelection(options: {
  /** Whether archived records belong to the view, so that archiving one keeps it selected. */
  showsArchived: boolean;
  items: ContentPageItem[];
  rows: ContentPageItem[];
  identity: unknown;
  contentRevision: unknown;
  scrollRef: RefObject<HTMLDivElement | null>;
}) {
  const { items, rows, contentRevision, scrollRef } = options;
  const [selectMode, setSelectMode] = useState(false);
  const [selected, setSelected] = useState<Map<string, ContentReference>>(new Map());
  useSyncArchivedLeaveSelection(options.showsArchived, (archived) => setSelected((current) => entriesWithout(current, archived, (ref) => ref.id)));
  const anchorRef = useRef<string | null>(null);
  const selectToggleRef = useRef<HTMLButtonElement>(null);
  const [toolbarPinned, setToolbarPinned] = useState(readToolbarPinned);
  useEffect(() => {
    const onStorage = (event: StorageEvent) => event.key === PIN_TOOLBAR_KEY && setToolbarPinned(readToolbarPinned());
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  useEffect(() => {
    setSelected(new Map());
    anchorRef.current = null;
  }, [options.identity]);

  const rowByKey = useMemo(() => new Map(items.map((row) => [row.key, row])), [items]);
  const rowKeys = useMemo(() => rows.map((row) => row.key), [rows]);
  const isRowSelected = (row: ContentPageItem) => {
    const refs = rowRefs(row);
    return refs.length > 0 && refs.every((ref) => selected.has(referenceKey(ref)));
  };
  const withRows = (base: Map<string, ContentReference>, keys: Iterable<string>, on: boolean) => {
    const next = new Map(base);
    for (const key of keys) {
      const row = rowByKey.get(key);
      if (!row) continue;
      for (const ref of rowRefs(row)) {
        if (on) next.set(referenceKey(ref), ref);
        else next.delete(referenceKey(ref));
      }
    }
    return next;
  };
  const toggleRow = (row: ContentPageItem, shift: boolean) => {
    if (shift && anchorRef.current) {
      setSelected((current) => withRows(current, rangeKeys(rowKeys, anchorRef.current, row.key), true));
      return;
    }
    anchorRef.current = row.key;
    setSelected((current) => withRows(current, [row.key], !isRowSelected(row)));
  };
  /** Starts selecting with this row (and its members) selected. */
  const selectFrom = (row: ContentPageItem) => {
    setSelectMode(true);
    anchorRef.current = row.key;
    setSelected((current) => withRows(current, [row.key], true));
  };
  const leaveSelectMode = () => {
    setSelectMode(false);
    setSelected(new Map());
    anchorRef.current = null;
    selectToggleRef.current?.focus();
  };

  // Records of the selection, read once per content revision when the rows do not carry them.
  const [selectionRecords, setSelectionRecords] = useState<Map<string, ContentItem>>(new Map());
  const knownRecords = useMemo(() => {
    const map = new Map<string, ContentItem>();
    for (const row of items) if (row.record && !row.groupId) map.set(referenceKey(row.record.reference), row.record);
    return map;
  }, [items]);
  useEffect(() => setSelectionRecords((current) => (current.size === 0 ? current : new Map())), [contentRevision]);
  useEffect(() => {
    const wanted = [...selected.values()].filter((ref) => !knownRecords.has(referenceKey(ref)) && !selectionRecords.has(referenceKey(ref)));
    if (wanted.length === 0 || wanted.length > MAX_SELECTION) return;
    let live = true;
    getContentRecords(wanted, true).then(
      (found) => {
        if (!live) return;
        setSelectionRecords((current) => {
          const next = new Map(current);
          for (const item of found) next.set(referenceKey(item.reference), item);
          return next;
        });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [selected, knownRecords, selectionRecords]);
  const selectedItems = [...selected.values()].map((ref) => knownRecords.get(referenceKey(ref)) ?? selectionRecords.get(referenceKey(ref)) ?? null);
  const selectionKnown = selectedItems.every((item) => item !== null);
  const selectionUsable = selected.size > 0 && selected.size <= MAX_SELECTION && selectionKnown;

  // Dragging over the rows selects the range from the first card to the one under the pointer.
  const dragBase = useRef<Map<string, ContentReference>>(new Map());
  const { onPointerDown, takeSwallowedClick } = useDragSelection({
    enabled: selectMode,
    scroller: scrollRef,
    cardSelector: ".content-rows [data-row-key]",
    keyOf: (card) => card.dataset.rowKey,
    order: () => rowKeys,
    begin: () => (dragBase.current = new Map(selected)),
    apply: (anchor, current) => setSelected(withRows(dragBase.current, rangeKeys(rowKeys, anchor, current), true)),
  });

  const setToolbarPinnedStored = (next: boolean) => {
    setToolbarPinned(next);
    try {
      window.localStorage.setItem(PIN_TOOLBAR_KEY, next ? "true" : "false");
    } catch {
      // The choice lasts for this window only.
    }
  };

  return {
    selectMode,
    setSelectMode,
    selected,
    setSelected,
    selectToggleRef,
    toolbarPinned,
    setToolbarPinned: setToolbarPinnedStored,
    isRowSelected,
    withRows,
    toggleRow,
    selectFrom,
    leaveSelectMode,
    selectedItems,
    selectionUsable,
    onPointerDown,
    takeSwallowedClick,
  };
}

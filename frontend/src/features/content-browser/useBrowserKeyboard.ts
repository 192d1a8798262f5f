// The combined list's keyboard: Ctrl+F to the search, Escape out of selecting, and the arrows,
// Home and End moving the focus through the pinned strip (left and right) or the rows, opening
// each record they reach when not selecting.
import type { InputRef } from "antd";
import { useEffect, useRef, useState, type RefObject } from "react";
import { EDITABLE, escapeLeavesSelection, overlayOpen } from "../../record-lists/selectionKeys";
import { type ContentPageItem } from "../../records";

export function useBrowserKeyboard(options: {
  active: boolean;
  searchRef: RefObject<InputRef | null>;
  scrollRef: RefObject<HTMLDivElement | null>;
  pinnedRows: ContentPageItem[];
  rows: ContentPageItem[];
  selectMode: boolean;
  /** A dialog of the list is open: Escape belongs to it. */
  dialogOpen: boolean;
  leaveSelectMode: () => void;
  openGroup: (groupId: string) => void;
  openRow: (row: ContentPageItem) => void;
}) {
  const [focusKey, setFocusKey] = useState<string | null>(null);
  // Which part the arrows move in when the focus is on neither (the pointer's last part).
  const region = useRef<"pins" | "rows">("rows");
  const { active, searchRef, scrollRef, pinnedRows, rows, selectMode } = options;

  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "f") {
        if (overlayOpen() || target?.closest("textarea, [contenteditable='true']")) return;
        event.preventDefault();
        searchRef.current?.focus({ cursor: "all" });
        return;
      }
      if (selectMode && escapeLeavesSelection(event) && !options.dialogOpen) {
        options.leaveSelectMode();
        return;
      }
      if (!["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"].includes(event.key)) return;
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.isComposing || event.keyCode === 229) return;
      if (overlayOpen() || target?.closest(EDITABLE)) return;
      if (target?.closest("button") && !target.closest("[data-row-key]")) return;
      const inPins = target?.closest(".content-pinned-strip") ? true : target?.closest(".content-rows") ? false : region.current === "pins";
      const units = inPins ? pinnedRows : rows;
      if (units.length === 0) return;
      if (inPins && (event.key === "ArrowUp" || event.key === "ArrowDown")) return;
      const at = units.findIndex((row) => row.key === focusKey);
      let next = at;
      if (event.key === "Home") next = 0;
      else if (event.key === "End") next = units.length - 1;
      else if (event.key === "ArrowUp" || event.key === "ArrowLeft") next = at < 0 ? 0 : Math.max(0, at - 1);
      else next = at < 0 ? 0 : Math.min(units.length - 1, at + 1);
      event.preventDefault();
      const row = units[next];
      setFocusKey(row.key);
      const element = scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(row.key)}"]`);
      element?.focus({ preventScroll: true });
      element?.scrollIntoView({ block: "nearest" });
      if (selectMode) return;
      if (row.groupId) options.openGroup(row.groupId);
      else if (row.record) options.openRow(row);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  return { focusKey, setFocusKey, region };
}

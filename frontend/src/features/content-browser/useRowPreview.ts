// Peeking at rows under the pointer or the focus and opening them: in the detail pane where the
// window has one, else in the preview overlay with the rows around them.
import { useCallback, useRef, type PointerEvent as ReactPointerEvent } from "react";
import { leavePreview, peekPreview, pinPreview, PEEK_DELAY_MS, type PreviewTarget } from "../../record-lists";
import type { ContentItem, ContentPageItem } from "../../records";
import { previewTarget } from "./ContentPreviewOverlay";
import { openGroupPreview } from "./groupPreview";
import { isConcealed } from "./RecordCard";

/** Rows on each side of a peeked or opened record in the detail pane's strip. */
const PEEK_NEIGHBOURS = 5;

export function useRowPreview(options: { rows: ContentPageItem[]; items: ContentPageItem[]; blurred?: boolean; onOpen?: (item: ContentItem) => void }) {
  const { rows, blurred, onOpen } = options;
  // Rows by key as last drawn (member rows of expanded groups included), for hover and focus.
  const drawnRows = useRef(new Map<string, ContentPageItem>());
  drawnRows.current = new Map();
  const neighbours = (row: ContentPageItem): PreviewTarget[] => {
    const at = rows.findIndex((r) => r.key === row.key);
    const around = at < 0 ? [row] : rows.slice(Math.max(0, at - PEEK_NEIGHBOURS), at + PEEK_NEIGHBOURS + 1);
    return around.flatMap((r) => (r.record && !r.groupId && !isConcealed(r.record) ? [previewTarget(r.record)] : []));
  };
  const peekRow = (row: ContentPageItem, now: boolean) => {
    if (!row.record || row.groupId || isConcealed(row.record) || blurred) return leavePreview();
    peekPreview(previewTarget(row.record), neighbours(row), now ? 0 : PEEK_DELAY_MS);
  };
  const openRow = (row: ContentPageItem) => {
    const item = row.record;
    if (!item) return;
    if (onOpen) return onOpen(item);
    if (isConcealed(item) || blurred) return;
    pinPreview(previewTarget(item), neighbours(row));
  };
  const openGroup = (groupId: string) => {
    if (!onOpen) openGroupPreview(groupId);
  };
  const hovered = useRef<string | null>(null);
  const onPointerOver = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.pointerType === "touch") return;
    const key = (event.target as HTMLElement).closest<HTMLElement>("[data-row-key]")?.dataset.rowKey ?? null;
    if (key === hovered.current) return;
    hovered.current = key;
    const row = key ? drawnRows.current.get(key) : undefined;
    if (row) peekRow(row, false);
    else leavePreview();
  };
  const onPointerLeave = () => {
    hovered.current = null;
    leavePreview();
  };
  const latestItems = useRef(options.items);
  latestItems.current = options.items;
  /** The list's record a preview shows, while the list holds it. */
  const previewItem = useCallback((target: PreviewTarget): ContentItem | null => {
    for (const row of latestItems.current) {
      if (row.record && row.record.reference.kind === target.kind && row.record.reference.id === target.id) return row.record;
    }
    return null;
  }, []);
  /** Notes a row as drawn, so the pointer over it peeks at it. */
  const drawn = (row: ContentPageItem) => drawnRows.current.set(row.key, row);
  return { peekRow, openRow, openGroup, onPointerOver, onPointerLeave, previewItem, drawn };
}

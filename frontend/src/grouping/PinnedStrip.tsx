// The horizontal strip of pinned items in pin order: scroll buttons, moving an item by dragging
// (the strip scrolls near its edges) or with Alt+Left/Right, and tooltips with the item's label.
import { LeftOutlined, RightOutlined } from "@ant-design/icons";
import { Button, Tooltip } from "antd";
import { useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { Translator } from "../i18n/catalogue";
import "./record-groups.css";

export interface PinnedStripItem {
  id: string;
  label: string;
  content: ReactNode;
}

export interface PinnedStripProps {
  t: Translator;
  items: readonly PinnedStripItem[];
  /** The new order of all pinned ids. */
  onReorder?: (ids: string[]) => void;
  onActivate?: (id: string) => void;
}

const EDGE = 24;
const STEP = 12;
const LABEL_LIMIT = 180;

/** A pinned item's tooltip: its label cut to 180 characters plus "…". */
export function pinnedTooltip(label: string): string {
  const chars = [...label];
  return chars.length > LABEL_LIMIT ? `${chars.slice(0, LABEL_LIMIT).join("")}…` : label;
}

/** Scrolls a horizontal strip by 80 % of its width (at least 72 px), smoothly unless reduced motion is asked for. */
export function scrollRail(el: HTMLElement, direction: number): void {
  const reduce = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  el.scrollBy({ left: direction * Math.max(72, el.clientWidth * 0.8), behavior: reduce ? "auto" : "smooth" });
}

/** The order after moving one id by a step (-1 left, +1 right); unchanged at the ends. */
export function movedOrder(ids: readonly string[], id: string, step: number): string[] {
  const from = ids.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= ids.length) return [...ids];
  const next = [...ids];
  next.splice(from, 1);
  next.splice(to, 0, id);
  return next;
}

export function PinnedStrip({ t, items, onReorder, onActivate }: PinnedStripProps) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  if (items.length === 0) return null;
  const ids = items.map((i) => i.id);
  const scroll = (direction: number) => {
    if (scroller.current) scrollRail(scroller.current, direction);
  };
  const onKey = (event: KeyboardEvent, id: string) => {
    if (event.altKey && (event.key === "ArrowLeft" || event.key === "ArrowRight") && onReorder) {
      event.preventDefault();
      const next = movedOrder(ids, id, event.key === "ArrowLeft" ? -1 : 1);
      if (next.some((x, i) => x !== ids[i])) onReorder(next);
    } else if (event.key === "Enter") {
      onActivate?.(id);
    }
  };
  return (
    <div className="pinned-strip" role="region" aria-label={t("record_pinned_region")}>
      <Button size="small" type="text" icon={<LeftOutlined />} aria-label={t("record_pinned_scroll_left")} onClick={() => scroll(-1)} />
      <div
        className="pinned-strip-items"
        ref={scroller}
        onDragOver={(event) => {
          if (!dragging) return;
          event.preventDefault();
          const el = scroller.current!;
          const box = el.getBoundingClientRect();
          if (event.clientX < box.left + EDGE) el.scrollLeft -= STEP;
          else if (event.clientX > box.right - EDGE) el.scrollLeft += STEP;
        }}
      >
        {items.map((item) => (
          <Tooltip key={item.id} title={pinnedTooltip(item.label)}>
            <div
              className="pinned-strip-item"
              data-pinned-id={item.id}
              tabIndex={0}
              draggable={!!onReorder}
              onKeyDown={(e) => onKey(e, item.id)}
              onClick={() => onActivate?.(item.id)}
              onDragStart={() => setDragging(item.id)}
              onDragEnd={() => setDragging(null)}
              onDrop={(event) => {
                event.preventDefault();
                if (!dragging || dragging === item.id || !onReorder) return;
                const without = ids.filter((x) => x !== dragging);
                without.splice(without.indexOf(item.id) + (ids.indexOf(dragging) < ids.indexOf(item.id) ? 1 : 0), 0, dragging);
                onReorder(without);
                setDragging(null);
              }}
            >
              {item.content}
            </div>
          </Tooltip>
        ))}
      </div>
      <Button size="small" type="text" icon={<RightOutlined />} aria-label={t("record_pinned_scroll_right")} onClick={() => scroll(1)} />
    </div>
  );
}

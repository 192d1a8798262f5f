// Drag selection over a list's cards in multi-select mode: a press on a card anchors the range,
// and once the pointer has moved 4 px every card from the anchor to the one under the pointer
// (the nearest one over gaps) joins the selection held at the press. Near the list's top or
// bottom edge the list scrolls. Release, Escape, a native drag or a hidden page end it; the
// click that ends a moved drag is swallowed.
import { useCallback, useEffect, useRef, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { autoScrollSpeed, dragStarted, nearestCard } from "./listRules";

/** Presses here never start a drag selection. */
const NO_DRAG =
  "button, a, input, textarea, [contenteditable='true'], [draggable='true'], .content-card-actions, .content-card-private-toggle, .content-card-check, .content-card-tags, .record-tag-strip";

export interface DragSelectionOptions {
  enabled: boolean;
  /** The scrolling viewport of the list. */
  scroller: RefObject<HTMLElement | null>;
  /** The cards a drag starts on and ranges over, found inside the scroller. */
  cardSelector: string;
  keyOf: (card: HTMLElement) => string | undefined;
  /** The card keys in list order. */
  order: () => readonly string[];
  /** Called at the press: the selection the range is added to. */
  begin: () => void;
  /** The drag now ranges from the anchor's card to this one. */
  apply: (anchor: string, current: string) => void;
}

export function useDragSelection(options: DragSelectionOptions) {
  const latest = useRef(options);
  latest.current = options;
  const drag = useRef<{ anchor: string; x: number; y: number; moved: boolean; pointerY: number; frame: number; last: number } | null>(null);
  const swallowClick = useRef(false);

  const endDrag = useCallback(() => {
    const current = drag.current;
    if (!current) return;
    cancelAnimationFrame(current.frame);
    swallowClick.current = current.moved;
    drag.current = null;
    // The click of this release comes in the same task; a later one is a click of its own.
    if (current.moved) setTimeout(() => (swallowClick.current = false), 0);
  }, []);

  const cardUnderPointer = (x: number, y: number): string | null => {
    const { scroller, cardSelector, keyOf } = latest.current;
    const order = latest.current.order();
    const hit = document.elementFromPoint(x, y)?.closest<HTMLElement>(cardSelector);
    const key = hit && scroller.current?.contains(hit) ? keyOf(hit) : undefined;
    if (key && order.includes(key)) return key;
    const cards = new Map<string, HTMLElement>();
    for (const card of scroller.current?.querySelectorAll<HTMLElement>(cardSelector) ?? []) {
      const k = keyOf(card);
      if (k) cards.set(k, card);
    }
    const index = nearestCard(
      order.map((k) => cards.get(k)?.getBoundingClientRect() ?? { top: Infinity, bottom: Infinity }),
      y,
    );
    return index >= 0 ? order[index] : null;
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLElement>) => {
    if (drag.current) endDrag();
    swallowClick.current = false;
    const { enabled, cardSelector, keyOf, begin } = latest.current;
    if (!enabled || event.button !== 0) return;
    const target = event.target as HTMLElement;
    if (target.closest(NO_DRAG)) return;
    const card = target.closest<HTMLElement>(cardSelector);
    const anchor = card ? keyOf(card) : undefined;
    if (!anchor) return;
    begin();
    drag.current = { anchor, x: event.clientX, y: event.clientY, moved: false, pointerY: event.clientY, frame: 0, last: 0 };
  };

  useEffect(() => {
    const onMove = (event: PointerEvent) => {
      const current = drag.current;
      if (!current) return;
      if (!current.moved && !dragStarted(event.clientX - current.x, event.clientY - current.y)) return;
      current.pointerY = event.clientY;
      if (!current.moved) {
        current.moved = true;
        const step = (time: number) => {
          const live = drag.current;
          const box = latest.current.scroller.current?.getBoundingClientRect();
          if (!live || !box) return;
          const dt = live.last ? Math.min(32, time - live.last) : 16;
          live.last = time;
          const speed = autoScrollSpeed(live.pointerY, box.top, box.bottom);
          const el = latest.current.scroller.current;
          if (speed !== 0 && el) el.scrollTop += (speed * dt) / 1000;
          live.frame = requestAnimationFrame(step);
        };
        current.frame = requestAnimationFrame(step);
      }
      const key = cardUnderPointer(event.clientX, event.clientY);
      if (key) latest.current.apply(current.anchor, key);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && endDrag();
    const onHidden = () => document.visibilityState === "hidden" && endDrag();
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", endDrag);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("dragstart", endDrag);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", endDrag);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("dragstart", endDrag);
      document.removeEventListener("visibilitychange", onHidden);
      endDrag();
    };
  }, [endDrag]);

  /** Whether a click is the end of a moved drag (and so is not a toggle); asking clears it. */
  const takeSwallowedClick = useCallback(() => {
    const swallowed = swallowClick.current;
    swallowClick.current = false;
    return swallowed;
  }, []);

  return { onPointerDown, takeSwallowedClick };
}

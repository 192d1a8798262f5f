// The tag manager's display order: which tags it lists, moving one, and the order it stores.
import { displayOrder, type Tag } from "../../record-tags/tagRules";

/** The visible tags in display order: hidden ones are left out. */
export function visibleOrder(storedOrder: readonly string[], catalogue: readonly Tag[], hidden: readonly string[]): string[] {
  const off = new Set(hidden);
  return displayOrder(storedOrder, catalogue).filter((id) => !off.has(id));
}

/** The list with the item at `from` moved by `step` places; unchanged at either end. */
export function moveItem(ids: readonly string[], from: number, step: number): string[] {
  const to = from + step;
  if (from < 0 || from >= ids.length || to < 0 || to >= ids.length) return [...ids];
  const out = [...ids];
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

/**
 * The order to store: the full display order, with the visible tags put in their new order at the
 * positions the visible tags held; hidden tags keep their places.
 */
export function storedOrderAfter(storedOrder: readonly string[], catalogue: readonly Tag[], newVisible: readonly string[]): string[] {
  const full = displayOrder(storedOrder, catalogue);
  const moving = new Set(newVisible);
  let next = 0;
  return full.map((id) => (moving.has(id) ? newVisible[next++] : id));
}

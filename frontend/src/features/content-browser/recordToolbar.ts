import { defaultToolbarLayout, RECORD_TOOLBAR_ACTIONS, SELECTION_TOOLBAR_ACTIONS, type ToolbarKind, type ToolbarLayout } from "../../app-settings";
// Which record actions a card shows inline and which stay in its "more" menu, from the user's
// toolbar preference of the record's kind (order and hidden keys) over the default layout.


export type { ToolbarKind, ToolbarLayout };
export const RECORD_ACTIONS = RECORD_TOOLBAR_ACTIONS;
export const SELECTION_ACTIONS = SELECTION_TOOLBAR_ACTIONS;
export const defaultLayout = defaultToolbarLayout;

/** The stored preference of a kind, unknown and repeated keys dropped, missing ones appended. */
export function toolbarLayout(preferences: unknown, kind: ToolbarKind): ToolbarLayout {
  const fallback = defaultLayout(kind);
  const stored = preferences && typeof preferences === "object" ? (preferences as Record<string, unknown>)[kind] : undefined;
  const pick = (value: unknown) => {
    const out: string[] = [];
    if (Array.isArray(value)) for (const id of value) if (typeof id === "string" && fallback.order.includes(id) && !out.includes(id)) out.push(id);
    return out;
  };
  const raw = stored && typeof stored === "object" ? (stored as { order?: unknown; hidden?: unknown }) : {};
  const order = pick(raw.order);
  const hidden = Array.isArray(raw.hidden) ? pick(raw.hidden) : [...fallback.hidden];
  for (const id of fallback.hidden) if (!order.includes(id) && !hidden.includes(id)) hidden.push(id);
  for (const id of fallback.order) if (!order.includes(id)) order.push(id);
  return { order, hidden };
}

export interface ToolbarAction {
  key: string;
  label: string;
  disabled?: boolean;
  danger?: boolean;
  run: () => void;
}

/** Inline actions in the preference order (hidden ones skipped); the rest for the "more" menu. */
export function splitToolbar<A extends ToolbarAction>(actions: readonly A[], layout: ToolbarLayout): { inline: A[]; more: A[] } {
  const byKey = new Map(actions.map((a) => [a.key, a]));
  const inline: A[] = [];
  for (const key of layout.order) {
    const action = byKey.get(key);
    if (action && !layout.hidden.includes(key)) inline.push(action);
  }
  return { inline, more: actions.filter((a) => !inline.includes(a)) };
}

/** The layout with `key` moved by `delta` places in the order (clamped at the ends). */
export function moveAction(layout: ToolbarLayout, key: string, delta: number): ToolbarLayout {
  const order = [...layout.order];
  const from = order.indexOf(key);
  if (from < 0) return layout;
  const to = Math.max(0, Math.min(order.length - 1, from + delta));
  if (to === from) return layout;
  order.splice(from, 1);
  order.splice(to, 0, key);
  return { ...layout, order };
}

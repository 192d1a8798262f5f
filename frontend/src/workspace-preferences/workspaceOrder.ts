// The rules behind the workspace navigation: which options the bar shows in which order, how a
// reorder of the shown options maps back to the stored order, and which keys and pointer moves
// choose or move an option. Pure functions, so the bar and its tests share them.

export type WorkspaceId = "image" | "paste" | "path" | "transfer" | "ai";
/** An option of the bar: a workspace, or the three content workspaces as one in combined mode. */
export type NavOption = WorkspaceId | "content";
export type BrowseMode = "separate" | "combined";

export interface ContentPreferences {
  workspaceOrder: WorkspaceId[];
  browseMode: BrowseMode;
}

export const DEFAULT_ORDER: readonly WorkspaceId[] = ["image", "paste", "path", "transfer", "ai"];
export const CONTENT_WORKSPACES: readonly WorkspaceId[] = ["image", "paste", "path"];
export const DEFAULT_PREFERENCES: ContentPreferences = { workspaceOrder: [...DEFAULT_ORDER], browseMode: "separate" };

export const isContentWorkspace = (id: string): boolean => (CONTENT_WORKSPACES as readonly string[]).includes(id);

/** Known ids in their given order, without repeats, then the missing ones in the default order. */
export function normalizeOrder(order: unknown): WorkspaceId[] {
  const result: WorkspaceId[] = [];
  if (Array.isArray(order)) {
    for (const id of order) {
      if ((DEFAULT_ORDER as readonly unknown[]).includes(id) && !result.includes(id as WorkspaceId)) result.push(id as WorkspaceId);
    }
  }
  for (const id of DEFAULT_ORDER) if (!result.includes(id)) result.push(id);
  return result;
}

/** A back-end answer as preferences; null when it is not a valid answer (an unknown browse mode). */
export function normalizePreferences(answer: unknown): ContentPreferences | null {
  if (answer === null || typeof answer !== "object") return null;
  const { workspaceOrder, browseMode } = answer as Record<string, unknown>;
  if (browseMode !== "separate" && browseMode !== "combined") return null;
  return { workspaceOrder: normalizeOrder(workspaceOrder), browseMode };
}

/** The options the bar shows: in combined mode the content workspaces become one "content" at the first one's place. */
export function navOptions(order: readonly WorkspaceId[], mode: BrowseMode): NavOption[] {
  if (mode === "separate") return [...order];
  const options: NavOption[] = [];
  for (const id of order) {
    if (!isContentWorkspace(id)) options.push(id);
    else if (!options.includes("content")) options.push("content");
  }
  return options;
}

/** Shown options back to a stored order: "content" expands to the content workspaces in their previous relative order. */
export function expandOptions(options: readonly NavOption[], previous: readonly WorkspaceId[]): WorkspaceId[] {
  const block = previous.filter(isContentWorkspace);
  const result: WorkspaceId[] = [];
  for (const option of options) {
    if (option === "content") result.push(...block);
    else result.push(option);
  }
  return normalizeOrder(result);
}

/** Moves one option before or after another; the same list when nothing changes. */
export function moveOption(options: readonly NavOption[], moved: NavOption, target: NavOption, place: "before" | "after"): NavOption[] {
  if (moved === target || !options.includes(moved) || !options.includes(target)) return [...options];
  const rest = options.filter((o) => o !== moved);
  const at = rest.indexOf(target) + (place === "after" ? 1 : 0);
  rest.splice(at, 0, moved);
  return rest;
}

/** Alt+Left / Alt+Right: the option one place further, or null at either end. */
export function shiftOption(options: readonly NavOption[], moved: NavOption, delta: -1 | 1): NavOption[] | null {
  const from = options.indexOf(moved);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= options.length) return null;
  const next = [...options];
  [next[from], next[to]] = [next[to], next[from]];
  return next;
}

/** Left/Right arrows: the neighbouring option, wrapping at both ends. */
export function cycleOption(options: readonly NavOption[], current: NavOption, delta: -1 | 1): NavOption | null {
  if (options.length === 0) return null;
  const at = options.indexOf(current);
  if (at < 0) return options[0];
  return options[(at + delta + options.length) % options.length];
}

export type KeyLike = Pick<KeyboardEvent, "key" | "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey" | "isComposing" | "keyCode">;

/** A digit key 1-9 without modifiers: the index of the option it chooses, or null (no such option). */
export function numberKeyIndex(event: KeyLike, count: number): number | null {
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing || event.keyCode === 229) return null;
  const match = event.code ? /^(?:Digit|Numpad)([1-9])$/.exec(event.code) : /^([1-9])$/.exec(event.key);
  if (!match) return null;
  const index = Number(match[1]) - 1;
  return index < count ? index : null;
}

/** The shortcut hint: "number label" for the first nine options. */
export function shortcutHint(labels: readonly string[], entry: (n: number, label: string) => string, separator: string): string {
  return labels.slice(0, 9).map((label, i) => entry(i + 1, label)).join(separator);
}

export const DRAG_THRESHOLD_PX = 5;
export const DROP_MARGIN_PX = 20;

/** Whether a pointer move from the press is a drag yet: 5 px of travel; a touch moving more up or down than sideways is a scroll, never a drag. */
export function dragStarts(dx: number, dy: number, pointerType: string): boolean {
  if (Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return false;
  if (pointerType === "touch" && Math.abs(dy) > Math.abs(dx)) return false;
  return true;
}

export interface OptionBox {
  option: NavOption;
  left: number;
  width: number;
}

/**
 * Where a drop at pointer x lands: before or after the option whose box holds the pointer (by
 * the pointer's side of its centre), or past either end. Null outside the bar's drop area, or
 * when the drop would leave the order as it is.
 */
export function dropTarget(
  boxes: readonly OptionBox[],
  moved: NavOption,
  x: number,
  y: number,
  bar: { left: number; right: number; top: number; bottom: number },
): { target: NavOption; place: "before" | "after" } | null {
  if (x < bar.left - DROP_MARGIN_PX || x > bar.right + DROP_MARGIN_PX || y < bar.top - DROP_MARGIN_PX || y > bar.bottom + DROP_MARGIN_PX) return null;
  const others = boxes.filter((b) => b.option !== moved);
  if (others.length === 0) return null;
  let choice: { target: NavOption; place: "before" | "after" } | null = null;
  for (const box of others) {
    const centre = box.left + box.width / 2;
    if (x < centre) {
      choice = { target: box.option, place: "before" };
      break;
    }
  }
  choice ??= { target: others[others.length - 1].option, place: "after" };
  const order = boxes.map((b) => b.option);
  const next = moveOption(order, moved, choice.target, choice.place);
  return next.every((o, i) => o === order[i]) ? null : choice;
}

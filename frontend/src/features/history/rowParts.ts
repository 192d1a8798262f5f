// The class names of a per-kind history row, in one place for the React row and for the rows a
// start draws before the window's first render (earlyRows.ts): both must give the same markup.
export const ROW_CLASS = {
  row: "history-row",
  thumbBox: "history-thumb-box",
  thumb: "history-thumb",
  main: "history-row-main",
  line: "history-row-line",
  number: "history-row-number",
  summary: "history-row-summary",
  meta: "history-row-meta",
  pin: "history-row-pin",
  favorite: "history-row-favorite",
  time: "history-row-time",
  tags: "history-row-tags",
  actions: "history-row-actions",
  menu: "history-row-menu",
} as const;

/** The row element's own classes (the record menu's trigger adds its class in front). */
export function historyRowClass(state: { selected?: boolean; current?: boolean; pinned?: boolean }): string {
  return `${ROW_CLASS.row}${state.selected ? " selected" : ""}${state.current ? " current" : ""}${state.pinned ? " pinned" : ""}`;
}

export function rowSummaryClass(muted: boolean | undefined): string {
  return `${ROW_CLASS.summary}${muted ? " muted" : ""}`;
}

// The first rows of a start draw in one short pass; the rest follow once that frame is shown.
// The pass holds what the window's height can show: a row is at least its thumbnail's box with
// padding and border tall.
const FIRST_ROWS_MAX = 24;
const ROW_MIN_PX = 50;

/** How many rows the image history draws in its first pass. */
export function firstRowsCount(): number {
  return Math.min(FIRST_ROWS_MAX, Math.max(1, Math.ceil(window.innerHeight / ROW_MIN_PX)));
}

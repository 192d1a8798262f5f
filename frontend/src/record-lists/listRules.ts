import type { ContentPageItem, ContentQuery, RecordKind, ContentReference } from "../records";
// From its own file: the lists' rules load with no more of the records layer.
import { ARCHIVE_TAG } from "../records/reference";
// The pure rules of the combined list: the query it sends and its identity, page merging and
// refresh sizes, row numbers, search highlighting, record times, and selection math.

export const PAGE_SIZE = 50;
export const MAX_PAGE_REQUEST = 1000;
export const SEARCH_DEBOUNCE_MS = 160;

export interface ListFilters {
  scope: string;
  search: string;
  tagIds: string[];
  includeArchived: boolean;
  groupsOnly: boolean;
  onlyFavorites: boolean;
  kind?: RecordKind | null;
}

/** The `query` of query_content_records; "history" widens to "all" with archived records asked for. */
export function buildContentQuery(filters: ListFilters, cursor: string | null = null, limit = PAGE_SIZE): ContentQuery {
  const wantsArchive = filters.includeArchived || filters.tagIds.includes(ARCHIVE_TAG);
  return {
    kind: filters.kind ?? null,
    scope: filters.scope === "history" && wantsArchive ? "all" : filters.scope,
    search: filters.search.trim(),
    tagIds: [...filters.tagIds],
    groupsOnly: filters.groupsOnly,
    onlyFavorites: filters.onlyFavorites,
    limit,
    cursor,
  };
}

/** The identity of a query: its JSON with limit 50 and without cursor. */
export function queryIdentity(query: ContentQuery): string {
  const { cursor: _cursor, ...rest } = query;
  return JSON.stringify({ ...rest, limit: PAGE_SIZE });
}

/** Later items replace earlier ones with the same key and keep their place; new keys go last. */
export function mergeByKey(shown: readonly ContentPageItem[], incoming: readonly ContentPageItem[]): ContentPageItem[] {
  const out = [...shown];
  const at = new Map(out.map((item, index) => [item.key, index]));
  for (const item of incoming) {
    const index = at.get(item.key);
    if (index === undefined) {
      at.set(item.key, out.length);
      out.push(item);
    } else {
      out[index] = item;
    }
  }
  return out;
}

/** Plain-data equality (the answers are JSON), so unchanged rows can keep their objects. */
export function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!sameData((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

/**
 * A refreshed page with every unchanged item replaced by the object already shown, so the cards
 * of records that did not change are not drawn again.
 */
export function keepUnchanged(shown: readonly ContentPageItem[], fresh: readonly ContentPageItem[]): ContentPageItem[] {
  if (shown.length === 0) return fresh as ContentPageItem[];
  const before = new Map(shown.map((item) => [item.key, item]));
  let reused = 0;
  const out = fresh.map((item) => {
    const old = before.get(item.key);
    if (old && sameData(old, item)) {
      reused += 1;
      return old;
    }
    return item;
  });
  return reused === 0 ? (fresh as ContentPageItem[]) : out;
}

/** How many items the first request of a load asks for: 50, or on a refresh of the same query as many as are shown (≤ 1,000). */
export function firstRequestLimit(sameQueryRefresh: boolean, shownCount: number): number {
  return sameQueryRefresh ? Math.min(MAX_PAGE_REQUEST, Math.max(PAGE_SIZE, shownCount)) : PAGE_SIZE;
}

/** The number shown on the non-pinned row at list position `index` (from 0). */
export function rowNumber(total: number, pinnedCount: number, index: number): number {
  return total - pinnedCount - index;
}

/** A row's member references: its pinned members when pinned and present, else those matching the query. */
export function rowMembers(item: ContentPageItem): ContentReference[] {
  if (item.pinned && item.pinnedMembers && item.pinnedMembers.length > 0) return item.pinnedMembers;
  return item.matchingMembers ?? [];
}

// ---- search highlighting ----

const lowerAscii = (text: string) => text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));

export interface HighlightPiece {
  text: string;
  hit: boolean;
}

const isHigh = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/**
 * The text cut around the first match (80 code units each side, never splitting a surrogate pair,
 * "…" where cut) in pieces, each occurrence a hit. Letter case counts for A-Z only.
 */
export function highlightSearch(text: string, search: string, context = 80): HighlightPiece[] {
  const needle = lowerAscii(search.trim());
  if (!needle) return [{ text, hit: false }];
  const haystack = lowerAscii(text);
  const first = haystack.indexOf(needle);
  if (first < 0) return [{ text, hit: false }];
  let start = Math.max(0, first - context);
  let end = Math.min(text.length, first + needle.length + context);
  if (start > 0 && isLow(text.charCodeAt(start)) && isHigh(text.charCodeAt(start - 1))) start -= 1;
  if (end < text.length && isLow(text.charCodeAt(end)) && isHigh(text.charCodeAt(end - 1))) end += 1;
  const pieces: HighlightPiece[] = [];
  if (start > 0) pieces.push({ text: "…", hit: false });
  let at = start;
  for (let found = haystack.indexOf(needle, at); found >= 0 && found + needle.length <= end; found = haystack.indexOf(needle, at)) {
    if (found > at) pieces.push({ text: text.slice(at, found), hit: false });
    pieces.push({ text: text.slice(found, found + needle.length), hit: true });
    at = found + needle.length;
  }
  if (at < end) pieces.push({ text: text.slice(at, end), hit: false });
  if (end < text.length) pieces.push({ text: "…", hit: false });
  return pieces;
}

// ---- record times ----

const two = (n: number) => String(n).padStart(2, "0");

/** year-month-day hours:minutes:seconds in local time; null for a missing or invalid time. */
export function formatRecordTime(ms: unknown): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return null;
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A record's creation time in ms, whatever form its kind uses. */
export function recordCreatedAt(record: Record<string, unknown>): number | null {
  for (const field of ["timestamp", "createdAt", "created_at"]) {
    const value = record[field];
    if (typeof value === "number" && Number.isFinite(value) && value > 0) return value < 1e11 ? value * 1000 : value;
    if (typeof value === "string" && value) {
      const parsed = Date.parse(value);
      if (Number.isFinite(parsed)) return parsed;
    }
  }
  return null;
}

// ---- selection ----

export const MAX_SELECTION = 1000;
export const DRAG_THRESHOLD_PX = 4;
export const AUTO_SCROLL_ZONE_PX = 48;

/** The keys from the anchor to the clicked key (inclusive), in list order; just the clicked key without an anchor in the list. */
export function rangeKeys(order: readonly string[], anchor: string | null, clicked: string): string[] {
  const to = order.indexOf(clicked);
  const from = anchor === null ? -1 : order.indexOf(anchor);
  if (to < 0) return [];
  if (from < 0) return [clicked];
  const [a, b] = from <= to ? [from, to] : [to, from];
  return order.slice(a, b + 1);
}

/** The selection during a drag: the base (minus keys no longer listed unless kept) plus the range anchor..current. */
export function dragSelection(
  order: readonly string[],
  base: ReadonlySet<string>,
  anchor: string,
  current: string,
  keepOutside = false,
): Set<string> {
  const listed = new Set(order);
  const out = new Set([...base].filter((key) => keepOutside || listed.has(key)));
  for (const key of rangeKeys(order, anchor, current)) out.add(key);
  return out;
}

/** Whether the pointer has moved far enough for a drag to count. */
export function dragStarted(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;
}

/** The card nearest the pointer vertically (its index), given each card's top and bottom. */
export function nearestCard(rows: ReadonlyArray<{ top: number; bottom: number }>, y: number): number {
  let best = -1;
  let distance = Infinity;
  rows.forEach((row, index) => {
    const d = y < row.top ? row.top - y : y > row.bottom ? y - row.bottom : 0;
    if (d < distance) {
      distance = d;
      best = index;
    }
  });
  return best;
}

/**
 * Auto-scroll speed in px/s while dragging near the viewport's top or bottom: (depth² × 240),
 * depth 0..1 into a zone of 48 px (at most a third of the height); negative scrolls up.
 */
export function autoScrollSpeed(pointerY: number, top: number, bottom: number): number {
  const zone = Math.min(AUTO_SCROLL_ZONE_PX, (bottom - top) / 3);
  if (zone <= 0) return 0;
  if (pointerY < top + zone) {
    const depth = Math.min(1, (top + zone - pointerY) / zone);
    return -(depth * depth * 240);
  }
  if (pointerY > bottom - zone) {
    const depth = Math.min(1, (pointerY - (bottom - zone)) / zone);
    return depth * depth * 240;
  }
  return 0;
}

// ---- delete confirmation ----

export interface DeleteCandidate {
  key: string;
  favorite: boolean;
  versions: number;
}

export interface DeletePlan {
  total: number;
  favorites: number;
  showKeepFavorites: boolean;
  deleteKeys: string[];
  versions: number;
}

/** What a confirmation deletes: with favorites and others mixed, the keep box decides (ticked by default). */
export function deletePlan(candidates: readonly DeleteCandidate[], keepFavorites: boolean): DeletePlan {
  const favorites = candidates.filter((c) => c.favorite).length;
  const mixed = favorites > 0 && favorites < candidates.length;
  const chosen = mixed && keepFavorites ? candidates.filter((c) => !c.favorite) : [...candidates];
  return {
    total: candidates.length,
    favorites,
    showKeepFavorites: mixed,
    deleteKeys: chosen.map((c) => c.key),
    versions: chosen.reduce((sum, c) => sum + Math.max(0, c.versions), 0),
  };
}

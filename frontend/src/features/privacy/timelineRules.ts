// The marking trend's days and its selected range: buckets merged and filled per day, and the
// range moved by the keyboard or the slider, kept as day keys so a reload keeps or drops it.

export interface TimelineDay {
  key: string;
  ocr: number;
  paste: number;
  pathRef: number;
}

export interface DayRange {
  start: string;
  end: string;
}

const DAY_MS = 86_400_000;
const MAX_FILLED_DAYS = 10_000;

const count = (v: unknown) => {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
};
const dayNumber = (key: string) => Math.round(Date.UTC(+key.slice(0, 4), +key.slice(5, 7) - 1, +key.slice(8, 10)) / DAY_MS);
const dayKey = (n: number) => new Date(n * DAY_MS).toISOString().slice(0, 10);
const isDayKey = (key: unknown): key is string => typeof key === "string" && /^\d{4}-\d{2}-\d{2}$/.test(key) && dayKey(dayNumber(key)) === key;

/** Buckets merged per day and filled with empty days up to the later of the last day and today;
 *  a span over 10000 days keeps only the days with data and the last day. */
export function timelineDays(buckets: unknown[], today: string): TimelineDay[] {
  const merged = new Map<string, TimelineDay>();
  for (const b of buckets) {
    const v = (b ?? {}) as Record<string, unknown>;
    if (!isDayKey(v.key)) continue;
    const day = merged.get(v.key) ?? { key: v.key, ocr: 0, paste: 0, pathRef: 0 };
    day.ocr += count(v.ocr);
    day.paste += count(v.paste);
    day.pathRef += count(v.pathRef);
    merged.set(v.key, day);
  }
  if (merged.size === 0) return [];
  const keys = [...merged.keys()].sort();
  const first = dayNumber(keys[0]);
  const last = Math.max(dayNumber(keys[keys.length - 1]), isDayKey(today) ? dayNumber(today) : -Infinity);
  const empty = (key: string): TimelineDay => ({ key, ocr: 0, paste: 0, pathRef: 0 });
  if (last - first + 1 > MAX_FILLED_DAYS) {
    const days = keys.map((k) => merged.get(k)!);
    const lastKey = dayKey(last);
    if (!merged.has(lastKey)) days.push(empty(lastKey));
    return days;
  }
  const days: TimelineDay[] = [];
  for (let n = first; n <= last; n++) days.push(merged.get(dayKey(n)) ?? empty(dayKey(n)));
  return days;
}

/** The range as indexes into the days; none when it falls outside them or covers them all. */
export function rangeIndexes(days: TimelineDay[], range: DayRange | null): [number, number] | null {
  if (!range) return null;
  const start = days.findIndex((d) => d.key === range.start);
  const end = days.findIndex((d) => d.key === range.end);
  if (start < 0 || end < 0 || start > end) return null;
  if (start === 0 && end === days.length - 1) return null;
  return [start, end];
}

/** A range from two indexes, none when it covers every day. */
export function rangeOf(days: TimelineDay[], start: number, end: number): DayRange | null {
  if (days.length === 0) return null;
  const s = Math.max(0, Math.min(start, end, days.length - 1));
  const e = Math.min(days.length - 1, Math.max(start, end, 0));
  if (s === 0 && e === days.length - 1) return null;
  return { start: days[s].key, end: days[e].key };
}

/** The range after a key press on the chart; undefined when the key is not the chart's. */
export function rangeAfterKey(days: TimelineDay[], range: DayRange | null, key: string, mods: { shift: boolean; alt: boolean }): DayRange | null | undefined {
  if (key === "Home") return null;
  if (key !== "ArrowLeft" && key !== "ArrowRight") return undefined;
  const step = key === "ArrowLeft" ? -1 : 1;
  const [s, e] = rangeIndexes(days, range) ?? [0, days.length - 1];
  const lastIndex = days.length - 1;
  if (mods.shift) return rangeOf(days, s, Math.max(s, Math.min(lastIndex, e + step)));
  if (mods.alt) return rangeOf(days, Math.min(e, Math.max(0, s + step)), e);
  if (s + step < 0 || e + step > lastIndex) return rangeOf(days, s, e);
  return rangeOf(days, s + step, e + step);
}

/** The range label in the language's short date form, with the year when an end lies outside this year. */
export function rangeLabel(range: DayRange, language: string, thisYear: number): string {
  const withYear = +range.start.slice(0, 4) !== thisYear || +range.end.slice(0, 4) !== thisYear;
  const format = new Intl.DateTimeFormat(language.replace("_", "-"), { ...(withYear ? { year: "numeric" } : {}), month: "short", day: "numeric", timeZone: "UTC" });
  const at = (key: string) => format.format(new Date(dayNumber(key) * DAY_MS));
  return range.start === range.end ? at(range.start) : `${at(range.start)} – ${at(range.end)}`;
}

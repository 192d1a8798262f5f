// The archive browser's date filter: what a chosen day range sends, and the range presets.

export interface DayRange {
  start: Date; // local days; times are ignored
  end: Date;
}
export type ArchiveBounds = { month: string } | { startTimestamp: number; endTimestamp: number } | Record<string, never>;

const pad = (n: number) => String(n).padStart(2, "0");
const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());

/** No bounds for "all"; a month key when the range is exactly one calendar month; else local day bounds. */
export function archiveBounds(range: DayRange | null): ArchiveBounds {
  if (!range) return {};
  const start = startOfDay(range.start);
  const end = startOfDay(range.end);
  const lastOfMonth = new Date(start.getFullYear(), start.getMonth() + 1, 0);
  if (start.getDate() === 1 && end.getTime() === lastOfMonth.getTime()) return { month: `${start.getFullYear()}-${pad(start.getMonth() + 1)}` };
  return dayBounds(range);
}

/** From the start of the first day to the last millisecond of the last day, local time. */
export function dayBounds(range: DayRange): { startTimestamp: number; endTimestamp: number } {
  const start = startOfDay(range.start);
  const end = startOfDay(range.end);
  return { startTimestamp: start.getTime(), endTimestamp: new Date(end.getFullYear(), end.getMonth(), end.getDate() + 1).getTime() - 1 };
}

/** The whole calendar month of a "YYYY-MM" key. */
export function monthRange(month: string): DayRange {
  const [y, m] = month.split("-").map(Number);
  return { start: new Date(y, m - 1, 1), end: new Date(y, m, 0) };
}

/** Today and the `days - 1` days before it. */
export function lastDays(days: number, now: Date): DayRange {
  const end = startOfDay(now);
  return { start: new Date(end.getFullYear(), end.getMonth(), end.getDate() - (days - 1)), end };
}

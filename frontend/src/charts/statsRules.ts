// Bucketing of the daily counts: week and month sums, the gap-free axis of the line chart, and the
// levels of the activity calendar. Day keys are local calendar dates; arithmetic on them runs in
// UTC so that no time-zone shift moves a day.

export type SeriesKey = "ocr" | "paste" | "pathRef";
export const SERIES: readonly SeriesKey[] = ["ocr", "paste", "pathRef"];
export type Granularity = "day" | "week" | "month";

export interface Bucket {
  key: string;
  ocr: number;
  paste: number;
  pathRef: number;
}

const DAY_MS = 86_400_000;
const pad = (n: number) => String(n).padStart(2, "0");

/** A day key of a UTC date. */
export function dayKeyOf(date: Date): string {
  return `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}`;
}

/** The local date of `now` as a day key. */
export function localDayKey(now: Date): string {
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function parseDayKey(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1, d));
}

/** The ISO-8601 week key of a day: the week belongs to the year of its Thursday. */
export function isoWeekKey(dayKey: string): string {
  const date = parseDayKey(dayKey);
  const weekday = (date.getUTCDay() + 6) % 7; // Monday 0
  const thursday = new Date(date.getTime() + (3 - weekday) * DAY_MS);
  const year = thursday.getUTCFullYear();
  const week = Math.floor((thursday.getTime() - Date.UTC(year, 0, 1)) / DAY_MS / 7) + 1;
  return `${year}-W${pad(week)}`;
}

export function bucketKeyOf(dayKey: string, granularity: Granularity): string {
  if (granularity === "week") return isoWeekKey(dayKey);
  if (granularity === "month") return dayKey.slice(0, 7);
  return dayKey;
}

/** Day buckets summed into the chosen granularity, sorted by key. */
export function regroup(days: readonly Bucket[], granularity: Granularity): Bucket[] {
  const sums = new Map<string, Bucket>();
  for (const day of days) {
    const key = bucketKeyOf(day.key, granularity);
    const into = sums.get(key) ?? { key, ocr: 0, paste: 0, pathRef: 0 };
    for (const s of SERIES) into[s] += day[s];
    sums.set(key, into);
  }
  return [...sums.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

/** The first day of the range: `rangeDays` days before today, or the first bucket's day for 0. */
export function rangeStartDay(days: readonly Bucket[], rangeDays: number, today: string): string | null {
  if (rangeDays === 0) return days.length > 0 ? [...days].sort((a, b) => (a.key < b.key ? -1 : 1))[0].key : null;
  return dayKeyOf(new Date(parseDayKey(today).getTime() - rangeDays * DAY_MS));
}

/** The chart's points: every bucket from the range start to the later of the last bucket and today. */
export function filledSeries(days: readonly Bucket[], granularity: Granularity, rangeDays: number, today: string): Bucket[] {
  const start = rangeStartDay(days, rangeDays, today);
  if (start === null) return [];
  const grouped = new Map(regroup(days, granularity).map((b) => [b.key, b]));
  const lastDay = days.reduce((late, d) => (d.key > late ? d.key : late), today);
  const out: Bucket[] = [];
  let previous = "";
  for (let t = parseDayKey(start).getTime(); t <= parseDayKey(lastDay).getTime(); t += DAY_MS) {
    const key = bucketKeyOf(dayKeyOf(new Date(t)), granularity);
    if (key === previous) continue;
    previous = key;
    out.push(grouped.get(key) ?? { key, ocr: 0, paste: 0, pathRef: 0 });
  }
  return out;
}

export const totalOf = (bucket: Bucket, visible: readonly SeriesKey[]) => visible.reduce((sum, s) => sum + bucket[s], 0);

/** The calendar level of a day: 0 without records, else 1 to 4 by its share of the busiest day. */
export function activityLevel(total: number, maximum: number): number {
  if (total <= 0 || maximum <= 0) return 0;
  return Math.min(4, Math.max(1, Math.ceil((total / maximum) * 4)));
}

export interface CalendarDay {
  key: string;
  total: number;
  level: number;
  counts: Bucket;
}

export interface CalendarYear {
  year: number;
  /** Columns of weeks, Monday first; null where the day lies outside the year or the range. */
  weeks: Array<Array<CalendarDay | null>>;
  /** The week column where each month's first day falls. */
  monthStarts: Array<{ month: number; week: number }>;
  total: number;
  activeDays: number;
}

/** One grid per year from the range start (1 January of the first bucket's year for 0) to today; latest year first. */
export function calendarYears(days: readonly Bucket[], rangeDays: number, today: string, visible: readonly SeriesKey[]): CalendarYear[] {
  let start = rangeStartDay(days, rangeDays, today);
  if (start === null) return [];
  if (rangeDays === 0) start = `${start.slice(0, 4)}-01-01`;
  if (start > today) return [];
  const byDay = new Map(days.map((d) => [d.key, d]));
  const inRange = (key: string) => key >= start! && key <= today;
  let maximum = 0;
  for (const d of days) if (inRange(d.key)) maximum = Math.max(maximum, totalOf(d, visible));
  const years: CalendarYear[] = [];
  for (let year = Number(today.slice(0, 4)); year >= Number(start.slice(0, 4)); year--) {
    const first = Date.UTC(year, 0, 1);
    const offset = (new Date(first).getUTCDay() + 6) % 7;
    const weeks: Array<Array<CalendarDay | null>> = [];
    const monthStarts: Array<{ month: number; week: number }> = [];
    let total = 0;
    let activeDays = 0;
    for (let t = first; new Date(t).getUTCFullYear() === year; t += DAY_MS) {
      const date = new Date(t);
      const index = Math.round((t - first) / DAY_MS) + offset;
      const week = Math.floor(index / 7);
      while (weeks.length <= week) weeks.push(Array(7).fill(null));
      if (date.getUTCDate() === 1) monthStarts.push({ month: date.getUTCMonth() + 1, week });
      const key = dayKeyOf(date);
      if (!inRange(key)) continue;
      const counts = byDay.get(key) ?? { key, ocr: 0, paste: 0, pathRef: 0 };
      const dayTotal = totalOf(counts, visible);
      total += dayTotal;
      if (dayTotal > 0) activeDays += 1;
      weeks[week][index % 7] = { key, total: dayTotal, level: activityLevel(dayTotal, maximum), counts };
    }
    years.push({ year, weeks, monthStarts, total, activeDays });
  }
  return years;
}

/** The axis label of a bucket: month/day for days (the year alone on 1 January), else the key. */
export function axisLabel(key: string, granularity: Granularity): string {
  if (granularity !== "day") return key;
  const [y, m, d] = key.split("-");
  if (m === "01" && d === "01") return y;
  return `${Number(m)}/${d}`;
}

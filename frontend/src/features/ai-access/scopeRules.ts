// The rules of the AI access panel's data scope: the record-count answer as the panel accepts
// it, the reference-folder choice, and the date range over the counted days.

export interface DayCount {
  date: string;
  count: number;
}

export interface ReferenceFolder {
  path: string;
  count: number;
  members?: string[];
}

export interface RecordCounts {
  images: number;
  paste: number;
  references: number;
  timeline: { images: DayCount[]; paste: DayCount[]; references: DayCount[] };
  referenceFolders: ReferenceFolder[];
}

export type CountedWorkspace = "images" | "paste" | "references";
export const COUNTED: CountedWorkspace[] = ["images", "paste", "references"];

export const RECEIVED_FOLDER = "tessmark:received/";

const isCount = (v: unknown, positive = false): v is number =>
  typeof v === "number" && Number.isSafeInteger(v) && (positive ? v > 0 : v >= 0);

function isDate(v: unknown): v is string {
  if (typeof v !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(v)) return false;
  const [y, m, d] = v.split("-").map(Number);
  const date = new Date(Date.UTC(y, m - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === m - 1 && date.getUTCDate() === d;
}

/** The answer of the count command, or null for any other shape (a failed read). */
export function parseRecordCounts(value: unknown): RecordCounts | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (!COUNTED.every((k) => isCount(v[k]))) return null;
  const timeline = v.timeline as Record<string, unknown> | null;
  if (typeof timeline !== "object" || timeline === null) return null;
  for (const k of COUNTED) {
    const days = timeline[k];
    if (!Array.isArray(days)) return null;
    for (const day of days)
      if (typeof day !== "object" || day === null || !isDate(day.date) || !isCount(day.count)) return null;
  }
  const folders = v.referenceFolders;
  if (!Array.isArray(folders)) return null;
  for (const f of folders) {
    if (typeof f !== "object" || f === null || typeof f.path !== "string" || !isCount(f.count, true)) return null;
    if (f.members !== undefined && !(Array.isArray(f.members) && f.members.every((m: unknown) => typeof m === "string")))
      return null;
  }
  return value as RecordCounts;
}

// ---- reference folders ----

export function folderSelected(folder: ReferenceFolder, excluded: readonly string[]): boolean {
  return !excluded.includes(folder.path) && !(folder.members ?? []).some((m) => excluded.includes(m));
}

export function folderPartial(folder: ReferenceFolder, excluded: readonly string[]): boolean {
  const members = folder.members ?? [];
  const out = members.filter((m) => excluded.includes(m)).length;
  return !excluded.includes(folder.path) && out > 0 && out < members.length;
}

/** The excluded folders after the user's choice: each folder whose state changed is cleared of
 * itself and its members, and excluded again when it is now unselected. */
export function excludedFoldersAfter(
  folders: readonly ReferenceFolder[],
  excluded: readonly string[],
  selected: ReadonlySet<string>,
): string[] {
  let next = [...excluded];
  for (const folder of folders) {
    const now = selected.has(folder.path);
    if (now === folderSelected(folder, excluded)) continue;
    const drop = new Set([folder.path, ...(folder.members ?? [])]);
    next = next.filter((f) => !drop.has(f));
    if (!now) next.push(folder.path);
  }
  return next;
}

// ---- the date range ----

/** Local midnight of a "YYYY-MM-DD" day, in Unix milliseconds. */
export function localMidnight(day: string): number {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d).getTime();
}

export function dayOf(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function nextDay(day: string): string {
  const [y, m, d] = day.split("-").map(Number);
  return dayOf(new Date(y, m - 1, d + 1).getTime());
}

/** Every day from the first to the last day with records of the enabled workspaces. */
export function rangeDays(counts: RecordCounts, enabled: readonly CountedWorkspace[]): string[] {
  const dated = enabled.flatMap((k) => counts.timeline[k].map((d) => d.date)).sort();
  if (dated.length === 0) return [];
  const days = [dated[0]];
  while (days[days.length - 1] < dated[dated.length - 1]) days.push(nextDay(days[days.length - 1]));
  return days;
}

/** The stored window for the days `first`..`last` (inclusive); the whole span is no window. */
export function windowOf(days: readonly string[], first: number, last: number): { fromMs: number | null; toMs: number | null } {
  if (first <= 0 && last >= days.length - 1) return { fromMs: null, toMs: null };
  return { fromMs: localMidnight(days[first]), toMs: localMidnight(nextDay(days[last])) };
}

/** The slider positions of a stored window (clamped to the span). */
export function positionsOf(days: readonly string[], fromMs: number | null, toMs: number | null): [number, number] {
  const last = days.length - 1;
  const from = fromMs === null ? 0 : days.findIndex((d) => localMidnight(nextDay(d)) > fromMs);
  let to = last;
  if (toMs !== null) {
    to = -1;
    days.forEach((d, i) => {
      if (localMidnight(d) < toMs) to = i;
    });
  }
  return [from < 0 ? last : from, Math.max(to, 0)];
}

/** "Today" and "the last 7 days" (today and the 6 days before). */
export function presetWindow(preset: "today" | "week", now = Date.now()): { fromMs: number; toMs: number } {
  const today = dayOf(now);
  const [y, m, d] = today.split("-").map(Number);
  const first = preset === "today" ? today : dayOf(new Date(y, m - 1, d - 6).getTime());
  return { fromMs: localMidnight(first), toMs: localMidnight(nextDay(today)) };
}

/** The first and last day, the second without its year within one year; one date when equal. */
export function rangeLabel(first: string, last: string): string {
  if (first === last) return first;
  return `${first} — ${first.slice(0, 4) === last.slice(0, 4) ? last.slice(5) : last}`;
}

/** A workspace's records on the days `first`..`last`, for the count shown while dragging. */
export function countInRange(days: readonly DayCount[], first: string, last: string): number {
  return days.filter((d) => d.date >= first && d.date <= last).reduce((n, d) => n + d.count, 0);
}

// ---- excluded tags ----

export const SYNC_ONLY = "system:sync-only";
const GROUP = "system:group";

/** The tags the pickers show unticked: the stored ids read as the back end reads them. */
export function displayedExclusions(filter: { excludedTagIds: readonly string[]; excludeGrouped: boolean }): string[] {
  const ids = filter.excludedTagIds.filter((id) => id !== SYNC_ONLY);
  const syncOnly = filter.excludedTagIds.includes(SYNC_ONLY);
  if (ids.includes("system:sync") && !syncOnly && !ids.includes("system:transfer")) ids.push("system:transfer");
  if (filter.excludeGrouped && !ids.includes(GROUP)) ids.push(GROUP);
  return ids;
}

/** The stored form of unticked tags: the group tag as `excludeGrouped`, and the sync tag alone
 * marked "system:sync-only" so that it does not take received transfers with it. */
export function storedExclusions(displayed: readonly string[]): { excludedTagIds: string[]; excludeGrouped: boolean } {
  const ids = displayed.filter((id) => id !== GROUP && id !== SYNC_ONLY);
  if (ids.includes("system:sync") && !ids.includes("system:transfer")) ids.push(SYNC_ONLY);
  return { excludedTagIds: ids, excludeGrouped: displayed.includes(GROUP) };
}

/** The unticked tags after a picker's choice: its own tags replaced by those it leaves unticked. */
export function exclusionsAfterPicker(displayed: readonly string[], pickerTags: readonly string[], ticked: ReadonlySet<string>): string[] {
  const mine = new Set(pickerTags);
  return [...displayed.filter((id) => !mine.has(id)), ...pickerTags.filter((id) => !ticked.has(id))];
}

export const MAX_EXCLUDED_TAGS = 2000;

/** Why the ids cannot be saved: "count" over 2000, "size" for an empty, overlong or control
 * character id or over 128 KiB in all; null when they fit. */
export function tagLimitProblem(ids: readonly string[]): "count" | "size" | null {
  if (ids.length > MAX_EXCLUDED_TAGS) return "count";
  const encoder = new TextEncoder();
  let total = 0;
  for (const id of ids) {
    const bytes = encoder.encode(id).length;
    // eslint-disable-next-line no-control-regex
    if (bytes === 0 || bytes > 1024 || /[\u0000-\u001f\u007f-\u009f]/.test(id)) return "size";
    total += bytes;
  }
  return total > 131072 ? "size" : null;
}

/** Records per day over `days` for the enabled workspaces, for the overview curve. */
export function dailyTotals(counts: RecordCounts, enabled: readonly CountedWorkspace[], days: readonly string[]): number[] {
  const byDay = new Map<string, number>();
  for (const k of enabled) for (const d of counts.timeline[k]) byDay.set(d.date, (byDay.get(d.date) ?? 0) + d.count);
  return days.map((d) => byDay.get(d) ?? 0);
}

/** The points of a curve of `values` in a `width` × `height` box, highest value at the top. */
export function curvePoints(values: readonly number[], width: number, height: number): string {
  const top = Math.max(1, ...values);
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values
    .map((v, i) => `${(values.length > 1 ? i * step : width / 2).toFixed(1)},${(height - (v / top) * (height - 2) - 1).toFixed(1)}`)
    .join(" ");
}

// Sizes and dates as the Data tab shows them.
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** "Tessmark_history_YYYY-MM-DD_HHmmss.<ext>" in local time. */
export function defaultExportName(now: Date, ext = "zip"): string {
  const date = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  return `Tessmark_history_${date}_${time}.${ext}`;
}

/** The bounds of "all", the last 7 or the last 30 days (today included), local time. */
export function periodBounds(period: "all" | "7d" | "30d", now: Date): { start: number | null; end: number | null } {
  if (period === "all") return { start: null, end: null };
  const days = period === "7d" ? 7 : 30;
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return { start: start.getTime(), end: end.getTime() - 1 };
}

/** The number typed into a field as it is submitted: whole, within 1..max; null keeps the stored one. */
export function submittedNumber(typed: number | null, max: number): number | null {
  if (typed === null || !Number.isFinite(typed)) return null;
  return Math.min(max, Math.max(1, Math.round(typed)));
}

/** "YYYY-MM-DD" to "YYYY-MM-DD", from the start of the first day to the end of the last, local time; null unless both are set and in order. */
export function customBounds(from: string, to: string): { start: number; end: number } | null {
  const day = (text: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  };
  const first = day(from);
  const last = day(to);
  if (!first || !last || first > last) return null;
  const end = new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1);
  return { start: first.getTime(), end: end.getTime() - 1 };
}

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

/** "Tessmark_history_YYYY-MM-DD_HHmmss.zip" in local time. */
export function defaultExportName(now: Date): string {
  const date = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
  return `Tessmark_history_${date}_${time}.zip`;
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

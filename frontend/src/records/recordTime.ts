// Record times and file sizes as the panes, editors and lists show them.
import type { Translator } from "../i18n/catalogue";

const two = (n: number) => String(n).padStart(2, "0");

/** Local year-month-day hours:minutes:seconds; a missing or invalid time says so. */
export function formatRecordTime(ms: unknown, t: Translator, withSeconds = true): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return t("record_time_unknown");
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return t("record_time_unknown");
  const date = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  const time = `${two(d.getHours())}:${two(d.getMinutes())}${withSeconds ? `:${two(d.getSeconds())}` : ""}`;
  return `${date} ${time}`;
}

/** Local hours:minutes:seconds, the same in every language (no AM/PM from the system's locale). */
export function formatClockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** Whole bytes below 1 KB, then kilobytes, then megabytes, each with one decimal. */
export function formatFileSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// When the support reminder comes back, the tips recorded so far, and the small realm label of
// their number. Everything is derived from the settings, so it follows the settings file.
import type { MessageKey } from "../../i18n/catalogue";

export const HOUR_MS = 3600_000;
const LATEST_MS = 8_640_000_000_000_000;

/** The settings object; only its `payment_*` keys are read. */
export type SupportSettings = object;
type Fields = Partial<Record<"payment_activation_time" | "payment_dismiss_count" | "payment_last_shown" | "payment_muted" | "payment_confirmed_at" | "payment_support_history", unknown>>;

const count = (value: unknown) => (Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : 0);

/** The recorded tips: safe times above 0 and within the date range, once each, oldest first. */
export function supportHistory(settings: SupportSettings): number[] {
  const s = settings as Fields;
  const stored = Array.isArray(s.payment_support_history) ? s.payment_support_history : count(s.payment_confirmed_at) ? [s.payment_confirmed_at] : [];
  return [...new Set(stored.filter((v): v is number => Number.isSafeInteger(v) && (v as number) > 0 && (v as number) <= LATEST_MS))].sort((a, b) => a - b);
}

/** The delay after the last reminder, by how often it was dismissed. */
export function reminderDelayMs(dismissCount: number): number {
  if (dismissCount <= 1) return 24 * HOUR_MS;
  if (dismissCount <= 3) return 72 * HOUR_MS;
  if (dismissCount <= 10) return 168 * HOUR_MS;
  return 720 * HOUR_MS;
}

/** When the reminder is next due; null once a tip was confirmed or reminders are muted. */
export function nextReminderAt(settings: SupportSettings): number | null {
  const s = settings as Fields;
  if (count(s.payment_confirmed_at) > 0 || s.payment_muted === true) return null;
  const dismissed = count(s.payment_dismiss_count);
  const lastShown = count(s.payment_last_shown);
  if (dismissed === 0 && lastShown === 0) return count(s.payment_activation_time) + 48 * HOUR_MS;
  return lastShown + reminderDelayMs(dismissed);
}

/** "先继续用": only a reminder counts as dismissed; a manual opening changes nothing. */
export function dismissPatch(settings: SupportSettings, automatic: boolean, now: number): Record<string, number> | null {
  if (!automatic) return null;
  return { payment_dismiss_count: count((settings as Fields).payment_dismiss_count) + 1, payment_last_shown: now };
}

export function realmOf(tips: number): MessageKey | null {
  if (tips <= 0) return null;
  return (["payment_realm_qi", "payment_realm_foundation", "payment_realm_core"] as const)[tips - 1] ?? "payment_realm_soul";
}

/** Whole days since `since`, at least 1. */
export const daysSince = (since: number, now: number) => Math.max(1, Math.floor((now - since) / (24 * HOUR_MS)) + 1);

/** A new history entry: now, or just after the last one when the clock stands behind it. */
export function nextEntry(history: number[], now: number): number {
  const last = history[history.length - 1] ?? 0;
  return last >= now ? last + 1 : now;
}

/** "记上一笔": the new entry joins the history; the confirmation keeps the first tip's time. */
export function recordPatch(settings: SupportSettings, now: number): { payment_support_history: number[]; payment_confirmed_at: number } {
  const history = supportHistory(settings);
  const entry = nextEntry(history, now);
  const confirmedAt = count((settings as Fields).payment_confirmed_at);
  return { payment_support_history: [...history, entry], payment_confirmed_at: confirmedAt || (history[0] ?? entry) };
}

import { describe, expect, it } from "vitest";
import { noteSupportOpening, openedByReminder } from "../../src/features/support/supportReminder";
import { dismissPatch, HOUR_MS, nextEntry, nextReminderAt, realmOf, recordPatch, supportHistory } from "../../src/features/support/supportRules";

describe("support reminder", () => {
  const start = 1_700_000_000_000;
  it.each([
    ["a new installation waits 48 hours after its first run", {}, start + 48 * HOUR_MS],
    ["one dismissal waits 24 hours", { payment_dismiss_count: 1, payment_last_shown: start }, start + 24 * HOUR_MS],
    ["three dismissals wait 72 hours", { payment_dismiss_count: 3, payment_last_shown: start }, start + 72 * HOUR_MS],
    ["ten dismissals wait 168 hours", { payment_dismiss_count: 10, payment_last_shown: start }, start + 168 * HOUR_MS],
    ["eleven dismissals wait 720 hours", { payment_dismiss_count: 11, payment_last_shown: start }, start + 720 * HOUR_MS],
    ["a confirmed tip ends the reminders", { payment_confirmed_at: start }, null],
    ["muted reminders never come back", { payment_muted: true }, null],
  ])("%s", (_, patch, expected) => {
    expect(nextReminderAt({ payment_activation_time: start, ...patch })).toBe(expected);
  });

  it("keeps only valid, distinct history entries in order, falling back on the confirmation", () => {
    expect(supportHistory({ payment_support_history: [30, 0, -5, 10, 30, 1.5, "7", 8_640_000_000_000_001] })).toEqual([10, 30]);
    expect(supportHistory({ payment_confirmed_at: 42 })).toEqual([42]);
    expect(supportHistory({ payment_support_history: [], payment_confirmed_at: 42 })).toEqual([]);
  });

  it("names the realm by the number of tips and never records two entries at one time", () => {
    expect([0, 1, 2, 3, 4, 9].map(realmOf)).toEqual([null, "payment_realm_qi", "payment_realm_foundation", "payment_realm_core", "payment_realm_soul", "payment_realm_soul"]);
    expect(nextEntry([100, 500], 400)).toBe(501);
    expect(nextEntry([100], 400)).toBe(400);
  });

  it("counts a dismissal only when the reminder opened the dialog", () => {
    const now = start + 50 * HOUR_MS;
    expect(dismissPatch({ payment_dismiss_count: 0 }, true, now)).toEqual({ payment_dismiss_count: 1, payment_last_shown: now });
    expect(dismissPatch({ payment_dismiss_count: 10 }, true, now)).toEqual({ payment_dismiss_count: 11, payment_last_shown: now });
    expect(dismissPatch({}, true, now)).toEqual({ payment_dismiss_count: 1, payment_last_shown: now });
    expect(dismissPatch({ payment_dismiss_count: 1 }, false, now)).toBeNull();
    // After a reminder, a manual opening is manual again: its dismissal leaves the schedule alone.
    noteSupportOpening(true);
    expect(openedByReminder()).toBe(true);
    noteSupportOpening(false);
    expect(dismissPatch({ payment_dismiss_count: 1, payment_last_shown: start }, openedByReminder(), now)).toBeNull();
  });

  it("schedules the next reminder from a dismissal's new values", () => {
    const first = { payment_activation_time: start };
    const shown = start + 48 * HOUR_MS;
    const afterOne = { ...first, ...dismissPatch(first, true, shown) };
    expect(nextReminderAt(afterOne)).toBe(shown + 24 * HOUR_MS);
    const afterTwo = { ...afterOne, ...dismissPatch(afterOne, true, shown + 24 * HOUR_MS) };
    expect(nextReminderAt(afterTwo)).toBe(shown + 24 * HOUR_MS + 72 * HOUR_MS);
  });

  it("records a tip after the last one and confirms with the first tip's time", () => {
    expect(recordPatch({}, 500)).toEqual({ payment_support_history: [500], payment_confirmed_at: 500 });
    // Reminders switched back on: the confirmation was cleared, the history kept.
    expect(recordPatch({ payment_support_history: [100, 200], payment_confirmed_at: 0 }, 900)).toEqual({
      payment_support_history: [100, 200, 900], payment_confirmed_at: 100,
    });
    // A clock behind the last entry still adds a later one.
    expect(recordPatch({ payment_support_history: [1000], payment_confirmed_at: 1000 }, 900)).toEqual({
      payment_support_history: [1000, 1001], payment_confirmed_at: 1000,
    });
  });
});

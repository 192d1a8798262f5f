// The support reminder's schedule: once due, the dialog opens at the next quiet moment (window
// shown and focused, no task, popup, text field or other dialog in the way).
import { useEffect, useRef, useSyncExternalStore } from "react";
import { nextReminderAt } from "./supportRules";
import { listenerSet } from "../../state/listenerSet";
import { saveSettings, useSettings } from "../../app-settings";

const MAX_TIMER_MS = 2_147_000_000;
const QUIET_POLL_MS = 2000;

export const OPEN_SUPPORT = "tessmark:open-support";
export const CLOSE_SUPPORT = "tessmark:close-support";

// How the dialog was last opened. Every opening replaces it, so a manual opening after a reminder
// never passes for the reminder. The dialog subscribes: a closed dialog's content is not
// rendered again, so its `open` prop cannot tell one opening from the next.
type Opening = { automatic: boolean; sequence: number };
let opening: Opening = { automatic: false, sequence: 0 };
const openingListeners = listenerSet();
export function noteSupportOpening(automatic: boolean): void {
  opening = { automatic, sequence: opening.sequence + 1 };
  openingListeners.notify();
}
/** Whether the dialog now showing was opened by the reminder. */
export const openedByReminder = () => opening.automatic;
export function useSupportOpening(): Opening {
  return useSyncExternalStore(
    (listener) => {
      return openingListeners.subscribe(listener);
    },
    () => opening,
  );
}

// While the dialog saves, it must not close.
let saving = false;
export const supportSaving = () => saving;
export function setSupportSaving(next: boolean): void {
  saving = next;
}

function quietMoment(): boolean {
  if (document.visibilityState !== "visible" || !document.hasFocus()) return false;
  const active = document.activeElement as HTMLElement | null;
  if (active && (active.tagName === "INPUT" || active.tagName === "TEXTAREA" || active.isContentEditable)) return false;
  const open = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)].some((e) => e.offsetParent !== null || e.getClientRects().length > 0);
  return !open(".ant-modal-wrap .ant-modal, .ant-drawer-open, .ant-dropdown:not(.ant-dropdown-hidden), .ant-popover:not(.ant-popover-hidden), .ant-select-dropdown:not(.ant-select-dropdown-hidden)");
}

/**
 * Runs the schedule from the settings store (the frame settings hold no `payment_*` keys);
 * `busy` says whether a task is active; `open` opens the dialog as the reminder.
 */
export function useSupportReminder(busy: () => boolean, open: () => void): void {
  const { settings, loaded } = useSettings();
  const openRef = useRef(open);
  openRef.current = open;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  // The first run starts the clock.
  const unset = loaded && !(Number((settings as { payment_activation_time?: unknown }).payment_activation_time) > 0);
  useEffect(() => {
    if (unset) void saveSettings({ payment_activation_time: Date.now() }).catch(() => undefined);
  }, [unset]);
  const due = loaded && !unset ? nextReminderAt(settings) : null;
  useEffect(() => {
    if (due === null) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let poll: ReturnType<typeof setInterval> | null = null;
    let done = false;
    const tryOpen = () => {
      if (done || Date.now() < due || busyRef.current() || !quietMoment()) return;
      done = true;
      openRef.current();
    };
    const arm = () => {
      const wait = due - Date.now();
      if (wait > 0) {
        timer = setTimeout(arm, Math.min(wait, MAX_TIMER_MS));
        return;
      }
      poll = setInterval(tryOpen, QUIET_POLL_MS);
      tryOpen();
    };
    arm();
    window.addEventListener("focus", tryOpen);
    document.addEventListener("visibilitychange", tryOpen);
    return () => {
      done = true;
      if (timer) clearTimeout(timer);
      if (poll) clearInterval(poll);
      window.removeEventListener("focus", tryOpen);
      document.removeEventListener("visibilitychange", tryOpen);
    };
  }, [due]);
}

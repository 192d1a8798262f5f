// The shortcut-registration notice (which shortcuts the system refused), read while a view that
// shows it is visible: on show, on window focus and page visibility, and every 2000 ms while
// something is wrong. One read at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import { getShortcutNotice, retryShortcutRegistration, type ShortcutNotice } from "./api";
import { displayShortcut, parseNativeShortcut } from "./shortcutText";

export interface NoticeState {
  notice: ShortcutNotice | null;
  failed: boolean;
}

const POLL_MS = 2000;

export function useShortcutNotice(active: boolean, pollAlways = false) {
  const [state, setState] = useState<NoticeState>({ notice: null, failed: false });
  const reading = useRef(false);
  const read = useCallback(async () => {
    if (reading.current) return;
    reading.current = true;
    try {
      const notice = await getShortcutNotice();
      setState({ notice: notice ?? null, failed: false });
    } catch {
      setState((s) => ({ ...s, failed: true }));
    } finally {
      reading.current = false;
    }
  }, []);
  const retry = useCallback(async () => {
    try {
      const notice = await retryShortcutRegistration({ automatic: true });
      setState({ notice: notice ?? null, failed: false });
    } catch {
      setState((s) => ({ ...s, failed: true }));
    }
  }, []);
  const troubled = state.failed || (state.notice?.failures?.length ?? 0) > 0 || state.notice?.hasOtherErrors === true;
  useEffect(() => {
    if (!active) return;
    void read();
    const onFocus = () => void read();
    const onVisible = () => document.visibilityState === "visible" && void read();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [active, read]);
  useEffect(() => {
    if (!active || !(troubled || pollAlways)) return;
    const timer = setInterval(() => void read(), POLL_MS);
    return () => clearInterval(timer);
  }, [active, troubled, pollAlways, read]);
  return { ...state, read, retry };
}

/** The failure of one row in the notice, if any. */
export function rowFailure(notice: ShortcutNotice | null, feature: string) {
  return notice?.failures?.find((f) => f.feature === feature) ?? null;
}

export const failureText = (reason: string | undefined): MessageKey => (reason === "conflict" ? "shortcut_notice_conflict_item" : "shortcut_notice_unavailable_item");
/** A settings row's own warning: the texts of the start-up notice. */
export const rowFailureText = (reason: string | undefined): MessageKey => (reason === "conflict" ? "shortcut_startup_conflict" : "shortcut_startup_unavailable");

/** The settings place of a failing feature: screenshot merge → Screenshots, outputs → Output shortcuts, others → Action shortcuts. */
export function featureTab(feature: string): string {
  if (feature === "screenshot_merge") return "screenshot";
  if (feature.startsWith("output_")) return "output_shortcuts";
  return "shortcuts";
}

export function featureLabel(feature: string): MessageKey {
  if (feature.startsWith("output_")) return `settings_copy_mode_${feature.slice(7)}` as MessageKey;
  if (feature === "path_reference") return "settings_path_ref_shortcut";
  return `settings_${feature}_shortcut` as MessageKey;
}

/** A refused shortcut as the notice shows it: its parts in display form, separated by " + ". */
export const noticeShortcut = (shortcut: string | undefined) =>
  displayShortcut(parseNativeShortcut(shortcut ?? "", true) ?? shortcut ?? "").split("+").join(" + ");

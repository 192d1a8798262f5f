// The main window's update check, one store per update language: the automatic check at start
// (once per language and page load, when the setting allows it), manual checks that join a check
// in flight, and the status the title bar and the Maintenance tab show.
import { useSyncExternalStore } from "react";
import { errorText } from "../../feedback/failureNotice";
import { checkAppUpdate, type UpdateCheckResult } from "./api";
import { listenerSet } from "../../state/listenerSet";

export type UpdateLanguage = "zh" | "en";
export type UpdateStatus = "idle" | "checking" | "available" | "current" | "unavailable" | "error";

export interface UpdateCheckState {
  status: UpdateStatus;
  result: UpdateCheckResult | null;
  error: string | null;
}

interface Flight {
  manual: boolean;
  discarded: boolean;
  promise: Promise<void>;
}

const IDLE: UpdateCheckState = { status: "idle", result: null, error: null };
const states = new Map<UpdateLanguage, UpdateCheckState>();
const flights = new Map<UpdateLanguage, Flight>();
const automaticRan = new Set<UpdateLanguage>();
const subscribers = listenerSet();

/** The update language of an interface language: "en" for English, otherwise "zh". */
export function updateLanguageFor(uiLanguage: string): UpdateLanguage {
  return /^en([-_]|$)/i.test(uiLanguage.trim()) ? "en" : "zh";
}

function set(language: UpdateLanguage, next: UpdateCheckState) {
  states.set(language, next);
  subscribers.notify();
}

export function updateCheckState(language: UpdateLanguage): UpdateCheckState {
  return states.get(language) ?? IDLE;
}

function statusOf(result: UpdateCheckResult): UpdateStatus {
  if (result.updateAvailable) return "available";
  return result.latestVersion ? "current" : "unavailable";
}

/** Starts a check, or joins the one in flight (a manual request makes it a manual one). */
export function requestUpdateCheck(language: UpdateLanguage, manual: boolean): Promise<void> {
  const running = flights.get(language);
  if (running) {
    if (manual) running.manual = true;
    return running.promise;
  }
  const previous = updateCheckState(language);
  set(language, { ...previous, status: "checking", error: null });
  const flight: Flight = { manual, discarded: false, promise: Promise.resolve() };
  flight.promise = checkAppUpdate({ language })
    .then((result) => {
      if (flight.discarded) return set(language, previous);
      if (result.language !== language) throw new Error("Update response language mismatch");
      set(language, { status: statusOf(result), result, error: null });
    })
    .catch((error: unknown) => {
      if (flight.discarded) return set(language, previous);
      // The back end answers bare codes; the view words them itself.
      const text = errorText(error);
      if (text === "update_check_unavailable") return set(language, { status: "unavailable", result: previous.result, error: null });
      set(language, { status: "error", result: previous.result, error: text === "invalid_update_manifest" ? null : text });
    })
    .finally(() => flights.delete(language));
  flights.set(language, flight);
  return flight.promise;
}

/** The automatic check: once per language and page load, only while the setting is on. Switching
 * the setting off discards the result of an automatic check still running. */
export function automaticUpdateCheck(language: UpdateLanguage, enabled: boolean): void {
  if (!enabled) {
    for (const flight of flights.values()) if (!flight.manual) flight.discarded = true;
    return;
  }
  if (automaticRan.has(language)) return;
  automaticRan.add(language);
  void requestUpdateCheck(language, false);
}

export function subscribeUpdateCheck(subscriber: () => void): () => void {
  return subscribers.subscribe(subscriber);
}

export function useUpdateCheck(language: UpdateLanguage): UpdateCheckState {
  return useSyncExternalStore(subscribeUpdateCheck, () => updateCheckState(language));
}

export function resetUpdateCheckForTests(): void {
  states.clear();
  flights.clear();
  automaticRan.clear();
  subscribers.clear();
}

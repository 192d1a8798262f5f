// The LAN actions under way in the drawer, shared with the title bar's sync button (which
// outlives the drawer and shows "connecting" or "stopping" while they run), and the last
// action's failure. Also the drawer section another view asks for when it opens the drawer.
import { useSyncExternalStore } from "react";
import { OPEN_LAN_SYNC } from "../../feedback/transferRequests";

export interface LanActions {
  running: readonly string[];
  /** The last action that ended failed (cleared when the next one begins). */
  failed: boolean;
}

let state: LanActions = { running: [], failed: false };
const subscribers = new Set<() => void>();
const publish = (next: LanActions) => {
  state = next;
  subscribers.forEach((s) => s());
};
const subscribe = (s: () => void) => {
  subscribers.add(s);
  return () => void subscribers.delete(s);
};

export function beginLanAction(name: string): void {
  publish({ running: [...state.running, name], failed: false });
}

export function endLanAction(name: string, ok: boolean): void {
  const at = state.running.indexOf(name);
  const running = at < 0 ? state.running : [...state.running.slice(0, at), ...state.running.slice(at + 1)];
  publish({ running, failed: state.failed || !ok });
}

/** Runs `action` as the named action: under way until it settles, failed when it throws. */
export async function trackLanAction<T>(name: string, action: () => Promise<T>): Promise<T> {
  beginLanAction(name);
  let ok = false;
  try {
    const answer = await action();
    ok = true;
    return answer;
  } finally {
    endLanAction(name, ok);
  }
}

export const lanActionsSnapshot = () => state;
export function useLanActions(): LanActions {
  return useSyncExternalStore(subscribe, lanActionsSnapshot);
}

export function resetLanActionsForTests(): void {
  publish({ running: [], failed: false });
}

// ---- the section the drawer opens on

export type LanSection = "sending";
let requested: LanSection | null = null;
const sectionSubscribers = new Set<() => void>();

/** Opens the drawer (the main window listens for the event) on `section`. */
export function openLanSync(section: LanSection | null = null): void {
  requested = section;
  sectionSubscribers.forEach((s) => s());
  window.dispatchEvent(new CustomEvent(OPEN_LAN_SYNC, { detail: { section } }));
}

/** The section asked for, once: the drawer takes it when it mounts and when it changes. */
export function takeLanSection(): LanSection | null {
  const section = requested;
  requested = null;
  return section;
}

export function subscribeLanSection(s: () => void): () => void {
  sectionSubscribers.add(s);
  return () => void sectionSubscribers.delete(s);
}

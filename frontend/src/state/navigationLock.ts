// The main window's navigation lock: a view holds it while one of its actions runs, so the
// workspace (and the view with its pending action) cannot be switched away mid-action. Several
// views may hold it at once; it is free when none does, and a view that goes away lets go.
import { useEffect, useId, useSyncExternalStore } from "react";
import { listenerSet } from "./listenerSet";

const holders = new Set<string>();
const listeners = listenerSet();

function emit(): void {
  listeners.notify();
}

export function setNavigationLocked(owner: string, locked: boolean): void {
  if (locked === holders.has(owner)) return;
  if (locked) holders.add(owner);
  else holders.delete(owner);
  emit();
}

export function isNavigationLocked(): boolean {
  return holders.size > 0;
}

export function useNavigationLocked(): boolean {
  return useSyncExternalStore(
    (listener) => {
      return listeners.subscribe(listener);
    },
    isNavigationLocked,
  );
}

/** Holds the lock while `locked` is true, and lets go on unmount. */
export function useNavigationLock(locked: boolean): void {
  const owner = useId();
  useEffect(() => {
    setNavigationLocked(owner, locked);
    return () => setNavigationLocked(owner, false);
  }, [owner, locked]);
}

/** Test seam. */
export function resetNavigationLockForTests(): void {
  holders.clear();
  emit();
}

// The group opened in the detail pane, one per window: opened from a list's group row or after a
// group draft is committed, and shown over the left pane by the main window.
import { useSyncExternalStore } from "react";
import { closePreview } from "../record-preview";

let opened: string | null = null;
const listeners = new Set<() => void>();

function set(next: string | null): void {
  if (opened === next) return;
  opened = next;
  for (const listener of [...listeners]) listener();
}

/** Opens a group in the detail pane in place of any shown record. */
export function openGroupPreview(groupId: string): void {
  closePreview();
  set(groupId);
}

export function closeGroupPreview(): void {
  set(null);
}

export function useOpenedGroup(): string | null {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => opened,
  );
}

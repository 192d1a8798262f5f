// The group opened in the detail pane, one per window: opened from a list's group row or after a
// group draft is committed, and shown over the left pane by the main window.
import { useSyncExternalStore } from "react";
import { closePreview } from "../../record-lists";
import { listenerSet } from "../../state/listenerSet";

let opened: string | null = null;
const listeners = listenerSet();

function set(next: string | null): void {
  if (opened === next) return;
  opened = next;
  listeners.notify();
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
      return listeners.subscribe(listener);
    },
    () => opened,
  );
}

// The shared content revision: one counter for the whole window, raised by any window event that
// says content changed (several in one task count once), plus how often the window gained focus.
// Lists and caches compare "<content revision>:<focus count>" to know their pages are stale.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../state/listenerSet";

export const CONTENT_CHANGE_EVENTS = [
  "tessmark:content-changed",
  "tessmark:paste-text-changed",
  "tessmark:ocr-text-revised",
  "tessmark:history-data-changed",
  "tessmark:path-reference-relocated",
  "tessmark:ai-workspace-changed",
  "tessmark:lan-sync-history-changed",
  "tessmark:image-group-records-changed",
  "tessmark:clipboard-collection-cleaned",
  "tessmark:privacy-record-tags-changed",
  "tessmark:record-note-changed",
  "tessmark:record-pins-changed",
  "tessmark:paste-favorite-changed",
  "tessmark:path-favorite-changed",
] as const;

let content = 0;
let focus = 0;
let pending = false;
// The window listened to: tests replace it between files.
let installedOn: unknown = null;
const subscribers = listenerSet();

function notify(): void {
  subscribers.notify();
}

function raiseSoon(): void {
  if (pending) return;
  pending = true;
  queueMicrotask(() => {
    pending = false;
    content += 1;
    notify();
  });
}

function install(): void {
  if (typeof window === "undefined" || installedOn === window) return;
  installedOn = window;
  for (const name of CONTENT_CHANGE_EVENTS) window.addEventListener(name, raiseSoon);
  window.addEventListener("focus", () => {
    focus += 1;
    notify();
  });
}

export function contentRevision(): number {
  install();
  return content;
}

export function focusCount(): number {
  install();
  return focus;
}

/** The revision text the page cache compares. */
export function revisionText(): string {
  install();
  return `${content}:${focus}`;
}

export function subscribeContentRevision(subscriber: () => void): () => void {
  install();
  return subscribers.subscribe(subscriber);
}

/** The content revision as React state. */
export function useContentRevision(): number {
  return useSyncExternalStore(subscribeContentRevision, contentRevision);
}

/** The focus count as React state. */
export function useFocusCount(): number {
  return useSyncExternalStore(subscribeContentRevision, focusCount);
}

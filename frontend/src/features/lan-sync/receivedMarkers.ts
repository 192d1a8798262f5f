// Which records this device received by LAN sync in the current sync session: keys
// "<kind>:<id>" (kinds ocr, paste, path). The set lives only while the session is hosting or
// connected; it is emptied when the session leaves those states, when its invitation changes,
// and when the user starts, joins or accepts an invitation. Content views ask about one record
// and subscribe to changes.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../../state/listenerSet";
import type { RecordKind, RecordKindName } from "../../records";

export type ReceivedKind = RecordKindName;
const keyKind = (kind: ReceivedKind | RecordKind): ReceivedKind => (kind === "path_ref" ? "path" : kind);
const ACTIVE_STATES = new Set(["hosting", "connected"]);

let marked = new Set<string>();
// Unknown until a status arrives: created ids come from a running session, so they count.
let session: { state: string; invitation: string } | null = null;
let revision = 0;
const listeners = listenerSet();

function changed(): void {
  revision += 1;
  listeners.notify();
}

const active = () => session === null || ACTIVE_STATES.has(session.state);

/** Marks the created ids of a sync change summary, while the session is active. */
export function markReceived(summary: { createdImageIds: readonly string[]; createdPasteIds: readonly string[]; createdPathIds: readonly string[] }): void {
  if (!active()) return;
  const before = marked.size;
  const add = (kind: ReceivedKind, ids: readonly string[]) => ids.forEach((id) => marked.add(`${kind}:${id}`));
  add("ocr", summary.createdImageIds);
  add("paste", summary.createdPasteIds);
  add("path", summary.createdPathIds);
  if (marked.size !== before) changed();
}

/** Follows the sync status: leaving hosting/connected or a new invitation empties the set. */
export function observeSyncSession(status: unknown): void {
  const { state, invitation } = (status ?? {}) as { state?: unknown; invitation?: unknown };
  if (typeof state !== "string") return;
  const next = { state, invitation: typeof invitation === "string" ? invitation : "" };
  const previous = session;
  session = next;
  const ended = !ACTIVE_STATES.has(next.state);
  const newInvitation = previous !== null && previous.invitation !== next.invitation;
  if ((ended || newInvitation) && marked.size > 0) {
    marked = new Set();
    changed();
  }
}

/** The user starts, joins or accepts: a new session begins with no marks. */
export function resetReceivedMarkers(): void {
  if (marked.size === 0) return;
  marked = new Set();
  changed();
}

export function isNewlyReceived(kind: ReceivedKind | RecordKind, id: string): boolean {
  return marked.has(`${keyKind(kind)}:${id}`);
}

export function subscribeReceivedMarkers(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

/** Whether one record is newly received; redraws only when its own answer changes. */
export function useNewlyReceived(kind: ReceivedKind | RecordKind, id: string | null | undefined): boolean {
  return useSyncExternalStore(subscribeReceivedMarkers, () => (id ? isNewlyReceived(kind, id) : false));
}

export const receivedMarkersRevision = () => revision;

/** Test seam. */
export function resetReceivedMarkersForTests(): void {
  marked = new Set();
  session = null;
  changed();
}

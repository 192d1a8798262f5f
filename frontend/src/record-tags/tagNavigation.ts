import { type RecordKind } from "../records";
import { listenerSet } from "../state/listenerSet";
// The tag manager's way to the records of one tag: it asks for a kind and a tag; the main window
// shows that kind's list, and the list takes the request once, when it is there (it may mount later).

export interface TagNavigation {
  kind: RecordKind;
  tagId: string;
  sequence: number;
}

let pending: TagNavigation | null = null;
let sequence = 0;
const listeners = listenerSet<[request: TagNavigation]>();

export function navigateToTag(kind: RecordKind, tagId: string): void {
  const request = { kind, tagId, sequence: ++sequence };
  pending = request;
  listeners.notify(request);
}

/** Takes the pending request when `accepts` wants its kind; a taken request is gone for others. */
export function takeTagNavigation(accepts: (kind: RecordKind) => boolean): TagNavigation | null {
  if (!pending || !accepts(pending.kind)) return null;
  const taken = pending;
  pending = null;
  return taken;
}

export function subscribeTagNavigation(listener: (request: TagNavigation) => void): () => void {
  return listeners.subscribe(listener);
}

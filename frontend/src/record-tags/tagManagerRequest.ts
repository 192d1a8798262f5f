// Whether the tag manager drawer is asked to be open, and on which section. Views ask through
// openTagManager; the main window opens the drawer.
import { listenerSet } from "../state/listenerSet";

export type TagManagerSection = "tags" | "applications" | "order";

export interface TagManagerRequest {
  open: boolean;
  section: TagManagerSection;
  // Raised on every request, so asking twice for the same section opens it again.
  sequence: number;
}

let request: TagManagerRequest = { open: false, section: "tags", sequence: 0 };
const listeners = listenerSet();

function publish(next: TagManagerRequest): void {
  request = next;
  listeners.notify();
}

export function openTagManager(section: TagManagerSection = "tags"): void {
  publish({ open: true, section, sequence: request.sequence + 1 });
}

export function closeTagManager(): void {
  if (request.open) publish({ ...request, open: false });
}

export function tagManagerRequest(): TagManagerRequest {
  return request;
}

export function subscribeTagManager(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

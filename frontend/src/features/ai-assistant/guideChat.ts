// Requests for a new guide-only conversation (from the guide, the General tab and About). Kept
// here so that an assistant view mounted by the request still sees it; each request is taken once.
import { listenerSet } from "../../state/listenerSet";
let pending = 0;
let taken = 0;
const listeners = listenerSet();

export function requestGuideChat(): void {
  pending += 1;
  listeners.notify();
}

/** True once for each request made since the last take. */
export function takeGuideChatRequest(): boolean {
  if (taken === pending) return false;
  taken = pending;
  return true;
}

export function onGuideChatRequest(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

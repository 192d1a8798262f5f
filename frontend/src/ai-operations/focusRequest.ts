// Requests to show the history of given changes; kept here so that a panel opened by the request
// still sees it.
import { listenerSet } from "../state/listenerSet";
let current = { revision: 0, changeIds: [] as string[] };
const listeners = listenerSet();

export function focusRequest(): { revision: number; changeIds: string[] } {
  return current;
}

export function requestAiHistory(changeIds: string[]): void {
  current = { revision: current.revision + 1, changeIds: [...changeIds] };
  listeners.notify();
}

export function onFocusRequest(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

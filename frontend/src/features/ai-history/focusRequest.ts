// Requests to show the history of given changes; kept here so that a panel opened by the request
// still sees it.
let current = { revision: 0, changeIds: [] as string[] };
const listeners = new Set<() => void>();

export function focusRequest(): { revision: number; changeIds: string[] } {
  return current;
}

export function requestAiHistory(changeIds: string[]): void {
  current = { revision: current.revision + 1, changeIds: [...changeIds] };
  listeners.forEach((listener) => listener());
}

export function onFocusRequest(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

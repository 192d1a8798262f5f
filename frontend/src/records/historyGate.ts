// Whether the image history failed to load: until a load succeeds, history writes are refused,
// so nothing is written over a history this window cannot read. The list registers how to load
// again, which the queue's retry uses before it saves the kept items.
let failed = false;
let reloader: (() => Promise<unknown>) | null = null;

export function noteHistoryLoad(ok: boolean): void {
  failed = !ok;
}

export function historyWritesRefused(): boolean {
  return failed;
}

/** The shown list's load; returns the undo for its unmount. */
export function registerHistoryReload(load: () => Promise<unknown>): () => void {
  reloader = load;
  return () => {
    if (reloader === load) reloader = null;
  };
}

/** Loads the history again when its last load failed and a list can do so. */
export async function reloadFailedHistory(): Promise<void> {
  if (failed && reloader) await reloader().catch(() => undefined);
}

/** Test seam. */
export function resetHistoryGateForTests(): void {
  failed = false;
  reloader = null;
}

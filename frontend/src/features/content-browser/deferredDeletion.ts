// Deferred deletion of pasted items and file references (the per-kind lists): a deletion runs
// 5 s after it was asked for and can be cancelled until then; a record is never scheduled
// twice; an immediate deletion skips the wait. Success raises the content revision and tells
// the listeners; a failure is handed to `onError` with the command's text.
import { errorText } from "../../feedback/failureNotice";
import { broadcastContentChange, type ContentReference, deletePasteSnippet, deletePathReference } from "../../records";
import { listenerSet } from "../../state/listenerSet";

export const DELETE_DELAY_MS = 5000;

export type DeferredTarget = { kind: "paste"; id: string; path: string } | { kind: "path_ref"; id: string };

interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const browserTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class DeferredDeletions {
  private scheduled = new Map<string, unknown>();
  private running = new Set<string>();
  private listeners = listenerSet<[reference: ContentReference]>();

  constructor(
    private readonly onError: (text: string) => void,
    private readonly timers: Timers = browserTimers,
    private readonly run: (target: DeferredTarget) => Promise<unknown> = (target) =>
      target.kind === "paste" ? deletePasteSnippet({ path: target.path }) : deletePathReference({ id: target.id, deleteBackup: false }),
  ) {}

  private key(target: { kind: string; id: string }): string {
    return `${target.kind}:${target.id}`;
  }

  /** Whether the record waits for its deletion or is being deleted. */
  pending(target: { kind: string; id: string }): boolean {
    const key = this.key(target);
    return this.scheduled.has(key) || this.running.has(key);
  }

  /** Schedules the deletion (or runs it now); false when it was already scheduled or running. */
  schedule(target: DeferredTarget, immediate = false): boolean {
    const key = this.key(target);
    if (this.pending(target)) return false;
    if (immediate) {
      void this.execute(target);
      return true;
    }
    this.scheduled.set(
      key,
      this.timers.set(() => {
        this.scheduled.delete(key);
        void this.execute(target);
      }, DELETE_DELAY_MS),
    );
    return true;
  }

  /** Cancels a deletion that has not started; false when there was none to cancel. */
  cancel(target: { kind: string; id: string }): boolean {
    const key = this.key(target);
    const handle = this.scheduled.get(key);
    if (handle === undefined) return false;
    this.timers.clear(handle);
    this.scheduled.delete(key);
    return true;
  }

  onDeleted(listener: (reference: ContentReference) => void): () => void {
    return this.listeners.subscribe(listener);
  }

  private async execute(target: DeferredTarget): Promise<void> {
    const key = this.key(target);
    this.running.add(key);
    try {
      await this.run(target);
      const reference: ContentReference = { kind: target.kind, id: target.id };
      broadcastContentChange([reference]);
      this.listeners.notify(reference);
    } catch (error) {
      this.onError(errorText(error));
    } finally {
      this.running.delete(key);
    }
  }
}

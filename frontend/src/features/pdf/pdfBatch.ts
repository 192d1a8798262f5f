// Batch recognition of PDF pages: one page after another, pausable between pages, pausing
// itself when failures suggest the engine is gone so a retry continues with the failed page.
// The window binds the hooks; the loop itself holds no view state.

export interface BatchHooks {
  /** Renders (and preprocesses) the page, recognises it and returns the text. */
  recognise(page: number, signal: AbortSignal): Promise<string>;
  save(page: number, text: string, status: "done" | "failed"): Promise<void>;
  update(state: BatchState): void;
  wait(ms: number): Promise<void>;
  now(): number;
}

export interface BatchState {
  pages: number[];
  current: number | null;
  succeeded: number;
  failed: number;
  failedPages: number[];
  /** "asked": pausing after the current page; "paused": waiting; "auto": paused by a failure. */
  pause: "none" | "asked" | "paused" | "auto";
  lastError: { page: number; text: string } | null;
  etaMs: number | null;
  finished: boolean;
  cancelled: boolean;
}

export class BatchControl {
  cancelled = false;
  pauseAsked = false;
  paused = false;
  readonly abort = new AbortController();
  cancel() {
    this.cancelled = true;
    this.abort.abort();
  }
}

const MODEL_SERVER_TROUBLE = [
  /failed to (fetch|connect)/i, /connection (refused|reset)/i, /error sending request/i, /ECONNREFUSED/, /ECONNRESET/,
  /连接失败/, /无法连接/, /模型未加载/, /MODEL_NOT_LOADED/, /model\b.*\b(not loaded|not found|unloaded)/i, /\b50[23]\b/,
];

export function looksLikeServerTrouble(error: string): boolean {
  return MODEL_SERVER_TROUBLE.some((pattern) => pattern.test(error));
}

/** Requested pages within 1 … count (0-based here), de-duplicated, sorted, without the done ones. */
export function pagesToRecognise(requested: readonly number[], pageCount: number, isDone: (page: number) => boolean): number[] {
  return [...new Set(requested)].filter((p) => Number.isInteger(p) && p >= 0 && p < pageCount && !isDone(p)).sort((a, b) => a - b);
}

/** "约剩 N 秒" below 90 s, else minutes; never less than 1. */
export function timeLeft(ms: number): { unit: "sec" | "min"; value: number } {
  return ms < 90_000 ? { unit: "sec", value: Math.max(1, Math.round(ms / 1000)) } : { unit: "min", value: Math.max(1, Math.round(ms / 60_000)) };
}

export async function runBatch(pages: number[], modelServer: boolean, control: BatchControl, hooks: BatchHooks): Promise<BatchState> {
  const done = new Set<number>();
  const failed = new Set<number>();
  let spentMs = 0;
  let timed = 0;
  let inARow = 0;
  let lastPaused = false;
  const state: BatchState = {
    pages, current: null, succeeded: 0, failed: 0, failedPages: [], pause: "none", lastError: null, etaMs: null, finished: false, cancelled: false,
  };
  const publish = () => {
    state.succeeded = done.size;
    state.failed = failed.size;
    state.failedPages = [...failed].sort((a, b) => a - b);
    const left = pages.length - done.size - failed.size;
    state.etaMs = timed > 0 && state.pause === "none" ? (spentMs / timed) * left : null;
    hooks.update({ ...state });
  };
  let i = 0;
  while (i < pages.length && !control.cancelled) {
    if (control.pauseAsked) {
      control.pauseAsked = false;
      control.paused = true;
      state.pause = "paused";
      publish();
    }
    while (control.paused && !control.cancelled) await hooks.wait(200);
    if (control.cancelled) break;
    const page = pages[i];
    state.current = page;
    state.pause = control.pauseAsked ? "asked" : "none";
    publish();
    const started = hooks.now();
    try {
      const text = await hooks.recognise(page, control.abort.signal);
      if (control.cancelled) break;
      await hooks.save(page, text, "done");
      done.add(page);
      failed.delete(page);
      inARow = 0;
      lastPaused = false;
      i += 1;
    } catch (error) {
      if (control.cancelled) break;
      const text = error instanceof Error ? error.message : String(error ?? "");
      await hooks.save(page, "", "failed").catch(() => undefined);
      failed.add(page);
      inARow += 1;
      state.lastError = { page, text };
      const more = i + 1 < pages.length;
      lastPaused = more && ((modelServer && looksLikeServerTrouble(text)) || inARow >= 3 || lastPaused);
      if (lastPaused) {
        control.paused = true;
        state.pause = "auto";
      } else {
        i += 1;
      }
    }
    spentMs += hooks.now() - started;
    timed += 1;
    publish();
  }
  state.current = null;
  state.cancelled = control.cancelled;
  state.finished = true;
  state.pause = "none";
  publish();
  return { ...state };
}

/**
 * Page images made one page ahead: while a page is recognised, the next one is already being
 * rendered into the page cache, so the renderer and the recogniser work side by side instead
 * of taking turns. Each page's own steps keep their order, and its image is still asked for
 * when its turn comes (answered from the cache), so a failed or evicted image, or one made
 * under settings changed since, is simply made again.
 */
export class PageImagesAhead<T = string> {
  private ahead: { page: number; made: Promise<unknown> } | null = null;

  constructor(private readonly make: (page: number) => Promise<T>) {}

  /** The image of `page`, then the making of `next`'s image starts (when there is a next). */
  async take(page: number, next: number | undefined): Promise<T> {
    // Never two makings of one page at once: wait for the one started ahead.
    if (this.ahead?.page === page) await this.ahead.made;
    this.ahead = null;
    const image = await this.make(page);
    if (next !== undefined) this.ahead = { page: next, made: this.make(next).catch(() => undefined) };
    return image;
  }
}

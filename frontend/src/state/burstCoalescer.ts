// Merges asks that come in a burst into a few runs: an ask after a quiet spell runs at once (a
// lone new record shows without waiting); asks while a run is recent are merged into one run
// when the burst pauses for `quietMs`, and at the latest `maxWaitMs` after the first merged ask,
// so a long burst still shows its records as it goes. Without this, every record of a burst
// reloaded whole lists once each.
export interface BurstTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface BurstCoalescer {
  ask(): void;
  /** Drops a merged ask and ends the burst (a view that goes away). */
  cancel(): void;
}

export const BURST_QUIET_MS = 100;
export const BURST_MAX_WAIT_MS = 300;

const realTimers: BurstTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export function burstCoalescer(
  run: () => void,
  options: { quietMs?: number; maxWaitMs?: number; timers?: BurstTimers } = {},
): BurstCoalescer {
  const quietMs = options.quietMs ?? BURST_QUIET_MS;
  const maxWaitMs = options.maxWaitMs ?? BURST_MAX_WAIT_MS;
  const timers = options.timers ?? realTimers;
  let timer: unknown = null;
  // When the oldest merged ask came; null while nothing waits.
  let waitingSince: number | null = null;

  const arm = (ms: number) => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(settle, Math.max(0, ms));
  };
  function settle() {
    timer = null;
    if (waitingSince === null) return; // quiet: the burst is over
    waitingSince = null;
    arm(quietMs);
    run();
  }
  return {
    ask() {
      if (timer === null) {
        arm(quietMs);
        run();
        return;
      }
      const now = timers.now();
      waitingSince ??= now;
      arm(Math.min(quietMs, waitingSince + maxWaitMs - now));
    },
    cancel() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      waitingSince = null;
    },
  };
}

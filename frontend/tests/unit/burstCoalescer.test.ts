// Asks in a burst: a lone ask runs at once, a burst runs at its start, at most once per maximum
// wait while it lasts and once after it pauses; nothing asked is left without a run.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { burstCoalescer, BURST_MAX_WAIT_MS, BURST_QUIET_MS } from "../../src/state/burstCoalescer";

describe("burst coalescer", () => {
  let runs: number[];
  let started: number;
  beforeEach(() => {
    vi.useFakeTimers();
    started = Date.now();
    runs = [];
  });
  afterEach(() => vi.useRealTimers());
  const make = () => burstCoalescer(() => runs.push(Date.now() - started));

  it("runs a lone ask at once and nothing after it", () => {
    const c = make();
    c.ask();
    expect(runs).toEqual([0]);
    vi.advanceTimersByTime(10 * BURST_MAX_WAIT_MS);
    expect(runs).toEqual([0]);
    // After the quiet spell the next lone ask runs at once again.
    c.ask();
    expect(runs).toEqual([0, 10 * BURST_MAX_WAIT_MS]);
  });

  it.each([
    // [gaps between asks in ms, run times]
    [[10, 10, 10], [0, 30 + BURST_QUIET_MS]],
    [[BURST_QUIET_MS - 1], [0, 2 * BURST_QUIET_MS - 1]],
    // A steady stream faster than the quiet spell (asks every 40 ms up to 1,200): a run at most
    // the maximum wait after the first ask it merges, then one after the stream ends.
    [Array(30).fill(40), [0, 340, 660, 980, 1300]],
  ])("asks %j apart run at %j", (gaps, expected) => {
    const c = make();
    c.ask();
    for (const gap of gaps) {
      vi.advanceTimersByTime(gap);
      c.ask();
    }
    vi.advanceTimersByTime(10 * BURST_MAX_WAIT_MS);
    expect(runs).toEqual(expected);
  });

  it("an ask after a merged run still gets a run of its own", () => {
    const c = make();
    c.ask();
    vi.advanceTimersByTime(50);
    c.ask();
    vi.advanceTimersByTime(BURST_QUIET_MS); // merged run at 150
    vi.advanceTimersByTime(50);
    c.ask(); // within the quiet spell of that run: merged again
    vi.advanceTimersByTime(10 * BURST_MAX_WAIT_MS);
    expect(runs).toEqual([0, 150, 200 + BURST_QUIET_MS]);
  });

  it("cancel drops a merged ask and ends the burst", () => {
    const c = make();
    c.ask();
    c.ask();
    c.cancel();
    vi.advanceTimersByTime(10 * BURST_MAX_WAIT_MS);
    expect(runs).toEqual([0]);
    c.ask();
    expect(runs).toEqual([0, 10 * BURST_MAX_WAIT_MS]);
  });
});

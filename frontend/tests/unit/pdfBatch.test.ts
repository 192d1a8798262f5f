import { describe, expect, it } from "vitest";
import { BatchControl, looksLikeServerTrouble, PageImagesAhead, pagesToRecognise, runBatch, timeLeft, type BatchState } from "../../src/features/pdf/pdfBatch";
import { pagesFromExpression } from "../../src/features/pdf/pdfRules";

/** A fake engine: `outcome(page, attempt)` returns the text or throws; the clock advances 1 s per page. */
function harness(outcome: (page: number, attempt: number) => string, control: BatchControl, onState?: (s: BatchState, control: BatchControl) => void) {
  const attempts = new Map<number, number>();
  const saved: Array<[number, string, string]> = [];
  const states: BatchState[] = [];
  let clock = 0;
  const hooks = {
    recognise: async (page: number) => {
      const n = (attempts.get(page) ?? 0) + 1;
      attempts.set(page, n);
      clock += 1000;
      return outcome(page, n);
    },
    save: async (page: number, text: string, status: "done" | "failed") => void saved.push([page, text, status]),
    update: (s: BatchState) => {
      states.push(s);
      onState?.(s, control);
    },
    wait: async () => undefined,
    now: () => clock,
  };
  return { hooks, saved, states, attempts };
}

const pages10 = Array.from({ length: 10 }, (_, i) => i);

describe("pdf batch recognition", () => {
  it("pauses a local batch at the third failure in a row and retries from that page", async () => {
    const control = new BatchControl();
    let pausedAt: number | null = null;
    const h = harness((page, attempt) => {
      if (page >= 2 && page <= 4 && attempt === 1) throw new Error("engine crashed");
      return `text ${page}`;
    }, control, (s, c) => {
      if (s.pause === "auto" && pausedAt === null) {
        pausedAt = s.lastError?.page ?? null;
        queueMicrotask(() => (c.paused = false)); // the user presses Retry
      }
    });
    const end = await runBatch(pages10, false, control, h.hooks);
    expect(pausedAt).toBe(4);
    expect(h.attempts.get(4)).toBe(2);
    expect(h.attempts.get(5)).toBe(1);
    expect(end).toMatchObject({ succeeded: 8, failed: 2, failedPages: [2, 3], finished: true, cancelled: false });
    expect(h.saved.filter(([, , status]) => status === "failed").map(([p, text]) => `${p}:${text}`)).toEqual(["2:", "3:", "4:"]);
  });

  it("pauses at once on a model-server connection failure, and again when the retry fails, but not on the last page", async () => {
    const control = new BatchControl();
    const pauses: number[] = [];
    const h = harness((page, attempt) => {
      if (page === 1 && attempt <= 2) throw new Error("error sending request: connection refused");
      if (page === 2) throw new Error("HTTP 503");
      return "ok";
    }, control, (s, c) => {
      if (s.pause === "auto") {
        pauses.push(s.lastError!.page);
        queueMicrotask(() => (c.paused = false));
      }
    });
    const end = await runBatch([0, 1, 2], true, control, h.hooks);
    expect(pauses).toEqual([1, 1]);
    expect(end).toMatchObject({ succeeded: 2, failed: 1, failedPages: [2] });
  });

  it("reports succeeded, failed and unfinished pages of a cancelled batch", async () => {
    const control = new BatchControl();
    const h = harness((page) => {
      if (page === 1) throw new Error("bad page");
      if (page === 3) control.cancel();
      return "ok";
    }, control);
    const end = await runBatch(pages10, false, control, h.hooks);
    const unfinished = end.pages.length - end.succeeded - end.failed;
    expect([end.succeeded, end.failed, unfinished, end.cancelled]).toEqual([2, 1, 7, true]);
    const control2 = new BatchControl();
    const h2 = harness((page) => {
      if (page === 1) throw new Error("bad page");
      return "ok";
    }, control2, (s, c) => {
      if (s.succeeded + s.failed === 4 && s.current === 4) c.cancel();
    });
    const end2 = await runBatch(pages10, false, control2, h2.hooks);
    expect([end2.succeeded, end2.failed, end2.pages.length - end2.succeeded - end2.failed]).toEqual([3, 1, 6]);
  });

  it("pauses after the current page when asked and hides the estimate while paused", async () => {
    const control = new BatchControl();
    let waited = 0;
    const h = harness(() => "ok", control, (s, c) => {
      if (s.succeeded === 2 && s.pause === "none" && !c.paused && waited === 0) c.pauseAsked = true;
    });
    h.hooks.wait = async () => {
      waited += 1;
      if (waited === 3) control.paused = false;
    };
    const end = await runBatch([0, 1, 2, 3], false, control, h.hooks);
    const paused = h.states.find((s) => s.pause === "paused")!;
    expect(paused.succeeded).toBe(2);
    expect(paused.etaMs).toBeNull();
    expect(waited).toBe(3);
    expect(end.succeeded).toBe(4);
    expect(h.states.find((s) => s.succeeded === 1)?.etaMs).toBe(3000);
  });

  it("keeps requested pages in range, once, sorted and not yet done", () => {
    expect(pagesToRecognise([5, 2, 2, -1, 10, 7, 3], 10, (p) => p === 3)).toEqual([2, 5, 7]);
    expect(pagesToRecognise([1], 10, () => true)).toEqual([]);
  });

  it("words the time left in seconds below 90 s and minutes from then on", () => {
    expect([timeLeft(200), timeLeft(89_400), timeLeft(89_999), timeLeft(90_000), timeLeft(150_000)]).toEqual([
      { unit: "sec", value: 1 }, { unit: "sec", value: 89 }, { unit: "sec", value: 90 }, { unit: "min", value: 2 }, { unit: "min", value: 3 },
    ]);
  });

  it("tells server trouble from page trouble", () => {
    for (const text of ["Failed to fetch", "ECONNRESET", "无法连接模型服务", "model 'x' not found", "MODEL_NOT_LOADED", "status 502"]) expect(looksLikeServerTrouble(text)).toBe(true);
    for (const text of ["image too small", "page 5030 empty"]) expect(looksLikeServerTrouble(text)).toBe(false);
  });

  it("reads page expressions, clamping ranges and ignoring bad parts", () => {
    expect(pagesFromExpression("3-1", 10)).toEqual([]);
    expect(pagesFromExpression("0,2,999", 10)).toEqual([1]);
    expect(pagesFromExpression("1,3,5-8,12", 10)).toEqual([0, 2, 4, 5, 6, 7]);
    expect(pagesFromExpression(" 8-20 , x, 2-", 10)).toEqual([7, 8, 9]);
  });
});

describe("pdf thumbnail cache", () => {
  it("keeps 96 thumbnails and 64 MiB, dropping the least recently used, but always the newest", async () => {
    const { ThumbCache } = await import("../../src/features/pdf/thumbCache");
    const revoked: string[] = [];
    const cache = new ThumbCache((url) => revoked.push(url));
    for (let i = 0; i < 96; i += 1) cache.put(`p${i}`, `u${i}`, 1000);
    expect(cache.get("p0")).toBe("u0");
    cache.put("p96", "u96", 1000);
    expect([cache.size, revoked]).toEqual([96, ["u1"]]);
    cache.put("big", "ubig", 67_108_864 - 95 * 1000 + 1);
    expect([cache.get("p2"), cache.get("p3"), cache.get("p4"), cache.size]).toEqual([null, null, "u4", 95]);
    expect(cache.get("big")).toBe("ubig");
    cache.put("huge", "uhuge", 100_000_000);
    expect([cache.size, cache.get("huge")]).toEqual([1, "uhuge"]);
    cache.clear();
    expect([cache.size, revoked.at(-1)]).toEqual([0, "uhuge"]);
  });
});

describe("page images made one page ahead", () => {
  /** A renderer with a page cache: a page not cached yet renders until the test finishes it. */
  function renderer(fails: Set<number> = new Set()) {
    const log: string[] = [];
    const cached = new Set<number>();
    const open = new Map<number, () => void>();
    const make = (page: number) => {
      log.push(cached.has(page) ? `cached ${page}` : `render ${page}`);
      if (cached.has(page)) return Promise.resolve(`page-${page}.png`);
      return new Promise<string>((resolve, reject) => {
        open.set(page, () => {
          if (fails.has(page)) return reject(new Error(`render ${page} failed`));
          cached.add(page);
          resolve(`page-${page}.png`);
        });
      });
    };
    const finish = async (page: number) => {
      open.get(page)?.();
      open.delete(page);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { log, make, finish, open };
  }

  it("renders the next page while the current one is in use and waits for it rather than rendering it twice", async () => {
    const r = renderer();
    const ahead = new PageImagesAhead(r.make);
    const first = ahead.take(0, 1);
    await r.finish(0);
    expect(await first).toBe("page-0.png");
    expect(r.log).toEqual(["render 0", "render 1"]);
    const second = ahead.take(1, 2);
    await Promise.resolve();
    expect(r.log).toEqual(["render 0", "render 1"]);
    await r.finish(1);
    expect(await second).toBe("page-1.png");
    expect(r.log).toEqual(["render 0", "render 1", "cached 1", "render 2"]);
    await r.finish(2);
    expect(await ahead.take(2, undefined)).toBe("page-2.png");
    expect(r.log).toEqual(["render 0", "render 1", "cached 1", "render 2", "cached 2"]);
  });

  it.each([
    ["the render made ahead failed", true, 1, ["render 0", "render 1", "render 1"]],
    ["the batch went on with another page", false, 3, ["render 0", "render 1", "render 3"]],
  ])("makes the page itself when %s", async (_case, failAhead, taken, expected) => {
    const fails = new Set(failAhead ? [1] : []);
    const r = renderer(fails);
    const ahead = new PageImagesAhead(r.make);
    const first = ahead.take(0, 1);
    await r.finish(0);
    await first;
    await r.finish(1);
    fails.clear();
    const later = ahead.take(taken, undefined);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await r.finish(taken);
    expect(await later).toBe(`page-${taken}.png`);
    expect(r.log).toEqual(expected);
  });
});

import { describe, expect, it } from "vitest";
import type { FileProgress } from "../../src/features/device-transfer/api";
import { chunkPlan, fileSizeError, keptRate, peerNames, progressFigures } from "../../src/features/device-transfer/transferMath";
import { requestIds, stageDroppedFile, TransferRun, type TransferApi } from "../../src/features/device-transfer/transferRun";

const progress = (patch: Partial<FileProgress>): FileProgress => ({
  phase: "receiving", name: "a.bin", size: 100, preparedBytes: 100, uploadedBytes: 100, uploadRequired: true, receipts: [], paused: false, error: null, ...patch,
});

/** A back end in memory: the calls made, in order, and answers the test sets. */
function fakeApi(answers: { progress?: () => FileProgress | null; submit?: () => Promise<null> } = {}) {
  const calls: Array<[string, unknown]> = [];
  const api: { -readonly [K in keyof TransferApi]: TransferApi[K] } = {
    transferLanRecord: async (a) => (calls.push(["record", a]), null),
    transferLanPath: async (a) => (calls.push(["path", a]), answers.submit ? answers.submit() : null),
    getFileTransferProgress: async (a) => (calls.push(["progress", a]), answers.progress ? answers.progress() : progress({ phase: "complete" })),
    setFileTransferPaused: async (a) => (calls.push(["paused", a]), null),
    cancelFileTransfer: async (a) => (calls.push(["cancel", a]), null),
    beginDroppedFile: async (a) => (calls.push(["begin", a]), { id: "d1" }),
    appendDroppedFile: async (peer, id, offset, chunk) => (calls.push(["append", { peer, id, offset, length: chunk.length }]), null),
    finishDroppedFile: async (a) => (calls.push(["finish", a]), "/spool/d1/a.bin"),
    discardDroppedFile: async (a) => (calls.push(["discard", a]), null),
  };
  return { api, calls, names: () => calls.map(([n]) => n) };
}

const file = (size: number, name = "a.bin") => ({ name, size, slice: (s: number, e: number) => new Blob([new Uint8Array(Math.max(0, Math.min(e, size) - s))]) }) as unknown as File;

describe("file checks and figures", () => {
  it("accepts sizes up to 8 GiB and nothing unsafe", () => {
    const cases: Array<[number, string | null]> = [
      [0, null], [8_589_934_592, null], [8_589_934_593, "SYNC_FILE_TOO_LARGE"], [-1, "SYNC_FILE_INVALID"], [1.5, "SYNC_FILE_INVALID"], [2 ** 53, "SYNC_FILE_INVALID"],
    ];
    for (const [size, error] of cases) expect(fileSizeError(size), String(size)).toBe(error);
  });

  it("cuts files into 512 KiB chunks", () => {
    expect(chunkPlan(1_048_577)).toEqual([{ offset: 0, length: 524_288 }, { offset: 524_288, length: 524_288 }, { offset: 1_048_576, length: 1 }]);
    expect(chunkPlan(0)).toEqual([]);
  });

  it("counts the upload and every receiver and shows 99 until complete", () => {
    const cases: Array<[Partial<FileProgress>, number, number, number]> = [
      // patch, targets, done, percent
      [{ receipts: [{ peerId: "b", bytes: 100, complete: true, error: null }, { peerId: "c", bytes: 100, complete: true, error: null }] }, 2, 300, 99],
      [{ phase: "complete", receipts: [] }, 2, 100, 100],
      [{ uploadRequired: false, uploadedBytes: 0, receipts: [{ peerId: "b", bytes: 500, complete: false, error: null }] }, 1, 100, 99],
      [{ uploadedBytes: 50, receipts: [] }, 1, 50, 25],
      [{ size: 0, uploadedBytes: 0 }, 1, 0, 0],
    ];
    for (const [patch, targets, done, percent] of cases) {
      const figures = progressFigures(progress(patch), targets);
      expect([figures.done, figures.percent], JSON.stringify(patch)).toEqual([done, percent]);
    }
  });

  it("keeps a speed for a paused transfer, also when its bytes were seen in one view only", () => {
    const cases: Array<[number, number, number, number, number, number]> = [
      // kept, measured, done, startedAt, now, shown
      [0, 2_000, 4_000, 0, 4_000, 2_000], // measured wins
      [3_000, 0, 4_000, 0, 4_000, 3_000], // a stall keeps the last measured
      [0, 0, 4_000, 1_000, 3_000, 2_000], // one view with bytes: the average since the start
      [0, 0, 0, 0, 4_000, 0], // nothing moved yet
      [0, 0, 4_000, 5_000, 5_000, 0], // no time passed
    ];
    for (const [kept, measured, done, startedAt, now, shown] of cases)
      expect(keptRate(kept, measured, done, startedAt, now), JSON.stringify([kept, measured, done])).toBe(shown);
  });

  it("names peers apart when two share a name", () => {
    expect(peerNames([{ id: "p1", name: "Laptop" }, { id: "p2", name: "Laptop" }, { id: "p3", name: "Desk" }])).toEqual({ p1: "Laptop · p1", p2: "Laptop · p2", p3: "Desk" });
  });

  it("makes one request id per item, valid for the back end", () => {
    const ids = requestIds(3, "0f0e0d0c-0000-4000-8000-000000000001");
    expect(ids).toEqual(["files-0f0e0d0c-0000-4000-8000-000000000001-1-3", "files-0f0e0d0c-0000-4000-8000-000000000001-2-3", "files-0f0e0d0c-0000-4000-8000-000000000001-3-3"]);
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9-]{1,64}$/);
  });
});

describe("dropped files and batches", () => {
  it("uploads a file object at its chunk offsets and discards it once on failure", async () => {
    const ok = fakeApi();
    const staged = await stageDroppedFile(ok.api, "me", file(1_048_577), { gate: async () => {}, onPrepared: () => {} });
    expect(staged.path).toBe("/spool/d1/a.bin");
    expect(ok.calls.filter(([n]) => n === "append").map(([, a]) => (a as { offset: number }).offset)).toEqual([0, 524_288, 1_048_576]);
    await staged.release();
    await staged.release();
    expect(ok.names().filter((n) => n === "discard")).toHaveLength(1);

    const big = fakeApi();
    await expect(stageDroppedFile(big.api, "me", file(8_589_934_593), { gate: async () => {}, onPrepared: () => {} })).rejects.toBe("SYNC_FILE_TOO_LARGE");
    expect(big.calls).toEqual([]);

    const short = fakeApi();
    const shrunk = { name: "a.bin", size: 10, slice: () => new Blob([new Uint8Array(4)]) } as unknown as File;
    await expect(stageDroppedFile(short.api, "me", shrunk, { gate: async () => {}, onPrepared: () => {} })).rejects.toBe("SYNC_FILE_CHANGED");
    expect(short.names()).toEqual(["begin", "discard"]);
  });

  it("sends records and files in order and releases an uploaded copy after its submit", async () => {
    const fake = fakeApi();
    const run = new TransferRun(
      { localPeerId: "me", targets: ["b"], peerNames: { b: "B" }, requests: [
        { id: "r1", item: { kind: "ocr", id: "7" } },
        { id: "r2", item: { kind: "direct", id: "x", file: file(10) } },
        { id: "r3", item: { kind: "direct", id: "/home/u/b.txt" } },
      ] },
      fake.api, () => {}, async () => {},
    );
    await run.run();
    expect(run.state.phase).toBe("complete");
    expect(run.state.submitted).toBe(3);
    const order = fake.names().filter((n) => n !== "progress");
    expect(order).toEqual(["record", "begin", "append", "finish", "path", "discard", "path"]);
    expect((fake.calls.find(([n]) => n === "path")![1] as { path: string }).path).toBe("/spool/d1/a.bin");
  });

  it("a failed progress before the submit returned is read again; after it, it fails the batch", async () => {
    let release!: () => void;
    const submitted = new Promise<null>((resolve) => (release = () => resolve(null)));
    let reads = 0;
    const fake = fakeApi({
      submit: () => submitted,
      progress: () => {
        reads += 1;
        if (reads === 2) release();
        return progress({ phase: "failed", error: "SYNC_FILE_HASH_MISMATCH" });
      },
    });
    const run = new TransferRun({ localPeerId: "me", targets: ["b"], peerNames: {}, requests: [{ id: "r1", item: { kind: "direct", id: "/f" } }] }, fake.api, () => {}, async () => {});
    await run.run();
    expect(reads).toBeGreaterThanOrEqual(2);
    expect(run.state.phase).toBe("failed");
    expect(run.state.error).toBe("SYNC_FILE_HASH_MISMATCH");
  });

  it("pause holds the next step; cancel releases the upload and ends the batch", async () => {
    let run!: TransferRun;
    const fake = fakeApi();
    const appended: number[] = [];
    fake.api.appendDroppedFile = async (_p, _i, offset) => {
      appended.push(offset);
      if (offset === 0) await run.pause();
      return null;
    };
    run = new TransferRun({ localPeerId: "me", targets: ["b"], peerNames: {}, requests: [{ id: "r1", item: { kind: "direct", id: "x", file: file(1_048_576) } }] }, fake.api, () => {}, async () => {});
    const done = run.run();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(appended).toEqual([0]);
    // Still copying in: the back end does not know the request yet, the local gate holds it.
    expect(fake.names()).not.toContain("paused");
    expect(run.state.paused).toBe(true);
    await run.cancel();
    await done;
    expect(run.state.phase).toBe("cancelled");
    expect(appended).toEqual([0]);
    expect(fake.names()).not.toContain("path");
    expect(fake.names().filter((n) => n === "discard")).toHaveLength(1);

    // Once submitted, pause and cancel go to the back end for that request.
    let reads = 0;
    const sent = fakeApi({ progress: () => (++reads > 50 ? progress({ phase: "complete" }) : progress({ phase: "receiving" })) });
    let second!: TransferRun;
    let paused = false;
    sent.api.getFileTransferProgress = async (a) => {
      if (!paused) {
        paused = true;
        await second.pause();
      }
      sent.calls.push(["progress", a]);
      return progress({ phase: "receiving", paused: true });
    };
    second = new TransferRun({ localPeerId: "me", targets: ["b"], peerNames: {}, requests: [{ id: "r2", item: { kind: "direct", id: "/f" } }] }, sent.api, () => {}, async () => {
      await new Promise((resolve) => setTimeout(resolve, 1));
    });
    const running = second.run();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(sent.calls.find(([n]) => n === "paused")?.[1]).toMatchObject({ requestId: "r2", paused: true });
    await second.cancel();
    await running;
    expect(second.state.phase).toBe("cancelled");
    expect(sent.calls.find(([n]) => n === "cancel")?.[1]).toMatchObject({ requestId: "r2" });
  });
});

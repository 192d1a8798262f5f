// One batch of a transfer: its requests sent one after another, files uploaded first when the
// web view holds only a file object, each file followed until every receiver has it, with a
// pause gate, a cancel that releases everything, and a view of where it stands for the dialog.
import type { FileProgress, TransferGroup, TransferItem } from "./api";
import * as api from "./api";
import { chunkPlan, fileSizeError } from "./transferMath";

export interface TransferRequest {
  id: string;
  item: TransferItem;
}

export interface Batch {
  localPeerId: string;
  targets: string[];
  peerNames: Record<string, string>;
  requests: TransferRequest[];
  onComplete?: () => void;
}

export type RunPhase = "preparing" | "sending" | "receiving" | "submitted" | "complete" | "failed" | "cancelled";

export interface RunView {
  phase: RunPhase;
  /** The request under way (0-based) and how many were submitted. */
  index: number;
  submitted: number;
  count: number;
  name: string;
  progress: FileProgress | null;
  /** Bytes of a file object copied into the back end so far. */
  prepared: { bytes: number; size: number } | null;
  paused: boolean;
  error: string | null;
}

export type TransferApi = Pick<
  typeof api,
  | "transferLanRecord"
  | "transferLanPath"
  | "getFileTransferProgress"
  | "setFileTransferPaused"
  | "cancelFileTransfer"
  | "beginDroppedFile"
  | "appendDroppedFile"
  | "finishDroppedFile"
  | "discardDroppedFile"
>;

const POLL_MS = 500;
const RETRY_MS = 1000;

class Aborted extends Error {}

/** Request ids of one batch: "files-<uuid>-<index>-<count>". */
export function requestIds(count: number, uuid: string = crypto.randomUUID()): string[] {
  return Array.from({ length: count }, (_, i) => `files-${uuid}-${i + 1}-${count}`);
}

/** A file object copied into the drop area; `release` discards it once (again after a failure). */
export interface StagedDrop {
  path: string;
  release: () => Promise<void>;
}

export interface StageHooks {
  /** Resolves while the batch may go on; rejects once it is aborted. */
  gate: () => Promise<void>;
  onPrepared: (bytes: number) => void;
}

/** Copies a file object into the back end's drop area, chunk by chunk. */
export async function stageDroppedFile(calls: TransferApi, peer: string, file: File, hooks: StageHooks): Promise<StagedDrop> {
  const sizeError = fileSizeError(file.size);
  if (sizeError) throw sizeError;
  await hooks.gate();
  const { id } = await calls.beginDroppedFile({ localPeerId: peer, name: file.name, size: file.size });
  let released = false;
  const release = async () => {
    if (released) return;
    await calls.discardDroppedFile({ localPeerId: peer, id });
    released = true;
  };
  try {
    for (const chunk of chunkPlan(file.size)) {
      await hooks.gate();
      const bytes = new Uint8Array(await file.slice(chunk.offset, chunk.offset + chunk.length).arrayBuffer());
      if (bytes.length !== chunk.length) throw "SYNC_FILE_CHANGED";
      await calls.appendDroppedFile(peer, id, chunk.offset, bytes);
      hooks.onPrepared(chunk.offset + chunk.length);
      await hooks.gate();
    }
    await hooks.gate();
    const path = await calls.finishDroppedFile({ localPeerId: peer, id });
    return { path, release };
  } catch (error) {
    await release().catch(() => {});
    throw error;
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class TransferRun {
  private view: RunView;
  private paused = false;
  private aborted = false;
  private waiters: Array<() => void> = [];
  private controlInFlight = false;
  private current: string | null = null;
  private currentComplete = false;
  // The back end knows the current request (a file object may still be copied in).
  private currentSubmitted = false;
  private staged = new Set<StagedDrop>();

  constructor(
    private readonly batch: Batch,
    private readonly calls: TransferApi,
    private readonly publish: (view: RunView) => void,
    private readonly wait: (ms: number) => Promise<void> = sleep,
  ) {
    this.view = { phase: "preparing", index: 0, submitted: 0, count: batch.requests.length, name: "", progress: null, prepared: null, paused: false, error: null };
  }

  get state(): RunView {
    return this.view;
  }

  get batchPeer(): string {
    return this.batch.localPeerId;
  }

  private update(change: Partial<RunView>) {
    this.view = { ...this.view, ...change };
    this.publish(this.view);
  }

  private async gate(): Promise<void> {
    while (this.paused && !this.aborted) await new Promise<void>((resolve) => this.waiters.push(resolve));
    if (this.aborted) throw new Aborted();
  }

  private openGate() {
    const waiting = this.waiters;
    this.waiters = [];
    for (const resolve of waiting) resolve();
  }

  /** Runs the batch to its end; the view's phase tells how it ended. */
  async run(): Promise<void> {
    const { requests } = this.batch;
    try {
      for (let index = 0; index < requests.length; index += 1) {
        await this.gate();
        const request = requests[index];
        this.current = request.id;
        this.currentComplete = false;
        this.currentSubmitted = false;
        this.update({ index, name: itemName(request.item), progress: null, prepared: null });
        await this.send(request);
        this.currentComplete = true;
        this.update({ submitted: index + 1 });
      }
      this.current = null;
      this.update({ phase: "complete" });
      this.batch.onComplete?.();
    } catch (error) {
      if (error instanceof Aborted || this.aborted) this.update({ phase: "cancelled", paused: false });
      else this.update({ phase: "failed", error: typeof error === "string" ? error : String((error as Error)?.message ?? error) });
    } finally {
      await this.releaseAll();
    }
  }

  private async send(request: TransferRequest) {
    const { item } = request;
    const session = { localPeerId: this.batch.localPeerId, targets: this.batch.targets, requestId: request.id };
    if (item.kind === "ocr" || item.kind === "paste") {
      this.update({ phase: "sending" });
      this.currentSubmitted = true;
      await this.calls.transferLanRecord({ ...session, record: { kind: item.kind, id: item.id, group: item.group ?? null } });
      return;
    }
    if (item.kind === "path") {
      this.currentSubmitted = true;
      await this.follow(request.id, this.calls.transferLanRecord({ ...session, record: { kind: "path", id: item.id, group: item.group ?? null } }));
      return;
    }
    let path = item.id;
    let staged: StagedDrop | null = null;
    if (item.file) {
      const file = item.file;
      this.update({ phase: "preparing", prepared: { bytes: 0, size: file.size } });
      staged = await stageDroppedFile(this.calls, this.batch.localPeerId, file, {
        gate: () => this.gate(),
        onPrepared: (bytes) => this.update({ prepared: { bytes, size: file.size } }),
      });
      this.staged.add(staged);
      path = staged.path;
    }
    this.currentSubmitted = true;
    const submit = this.calls.transferLanPath({ ...session, path });
    // The copy is released once the back end has taken the file into its own spool.
    const released = submit.finally(async () => {
      if (staged) {
        this.staged.delete(staged);
        await staged.release().catch(() => {});
      }
    });
    await this.follow(request.id, released);
  }

  /** Follows a file until every receiver has it; a failed or cancelled answer read before the submit returned is read again. */
  private async follow(requestId: string, submit: Promise<unknown>) {
    let submitted = false;
    let submitError: unknown = null;
    submit.then(
      () => (submitted = true),
      (error) => {
        submitted = true;
        submitError = error ?? "SYNC_FILE_WRITE_FAILED";
      },
    );
    this.update({ phase: "sending" });
    for (;;) {
      if (this.aborted) throw new Aborted();
      if (submitError !== null) throw submitError;
      let progress: FileProgress | null = null;
      try {
        progress = await this.calls.getFileTransferProgress({ localPeerId: this.batch.localPeerId, requestId });
      } catch (error) {
        this.update({ error: typeof error === "string" ? error : String(error) });
        await this.wait(RETRY_MS);
        continue;
      }
      if (progress) {
        const mirror = this.controlInFlight ? {} : { paused: progress.paused };
        if (!this.controlInFlight) this.paused = progress.paused;
        const phase: RunPhase = progress.phase === "preparing" || progress.phase === "receiving" ? progress.phase : "sending";
        this.update({ progress, error: null, phase, ...mirror });
        if (submitted && submitError === null) {
          if (progress.phase === "complete") return;
          if (progress.phase === "cancelled") throw new Aborted();
          if (progress.phase === "failed") throw progress.error || "SYNC_FILE_WRITE_FAILED";
        }
      }
      await this.wait(POLL_MS);
    }
  }

  async pause(): Promise<void> {
    await this.control(true);
  }

  async resume(): Promise<void> {
    await this.control(false);
  }

  private async control(paused: boolean) {
    const before = this.paused;
    this.paused = paused;
    this.controlInFlight = true;
    this.update({ paused });
    if (!paused) this.openGate();
    try {
      if (this.current && this.currentSubmitted && !this.currentComplete)
        await this.calls.setFileTransferPaused({ localPeerId: this.batch.localPeerId, requestId: this.current, paused });
    } catch (error) {
      this.paused = before;
      this.update({ paused: before });
      if (!before) this.openGate();
      throw error;
    } finally {
      this.controlInFlight = false;
    }
  }

  async cancel(): Promise<void> {
    this.paused = true;
    // A file still being copied in is not known to the back end yet: the abort alone ends it.
    const next = this.current ? (this.currentSubmitted && !this.currentComplete ? this.current : null) : this.batch.requests[this.view.submitted]?.id ?? null;
    try {
      if (next) await this.calls.cancelFileTransfer({ localPeerId: this.batch.localPeerId, requestId: next });
    } finally {
      this.aborted = true;
      this.openGate();
      await this.releaseAll();
    }
  }

  /** Ends the batch without a control call (the dialog closed, the session left). */
  abort() {
    this.aborted = true;
    this.openGate();
    void this.releaseAll();
  }

  private async releaseAll() {
    const staged = [...this.staged];
    this.staged.clear();
    await Promise.all(staged.map((s) => s.release().catch(() => {})));
  }
}

function itemName(item: TransferItem): string {
  if (item.file) return item.file.name;
  if (item.kind === "direct") return item.id.split("/").pop() ?? item.id;
  return "";
}

export type { TransferGroup };

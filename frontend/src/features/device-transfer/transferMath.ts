// The figures of a file transfer as the dialog shows them, the checks a file object passes
// before any byte is sent, and the names of the receiving devices.
import type { FileProgress } from "./api";

export const MAX_FILE_BYTES = 8_589_934_592;
export const CHUNK_BYTES = 524_288;

/** The error code that keeps a file object from being sent, or null. */
export function fileSizeError(size: number): "SYNC_FILE_INVALID" | "SYNC_FILE_TOO_LARGE" | null {
  if (!Number.isSafeInteger(size) || size < 0) return "SYNC_FILE_INVALID";
  if (size > MAX_FILE_BYTES) return "SYNC_FILE_TOO_LARGE";
  return null;
}

/** The chunks of a file: start offsets and lengths, 512 KiB each, the last one shorter. */
export function chunkPlan(size: number): Array<{ offset: number; length: number }> {
  const chunks: Array<{ offset: number; length: number }> = [];
  for (let offset = 0; offset < size; offset += CHUNK_BYTES) chunks.push({ offset, length: Math.min(CHUNK_BYTES, size - offset) });
  return chunks;
}

export interface Figures {
  total: number;
  done: number;
  percent: number;
}

/** Total counts the upload (when one is needed) and each receiver's download; 99 % until complete. */
export function progressFigures(progress: FileProgress, targets: number): Figures {
  const total = progress.size * (targets + (progress.uploadRequired ? 1 : 0));
  let done = progress.uploadRequired ? progress.uploadedBytes : 0;
  for (const receipt of progress.receipts) done += Math.min(progress.size, receipt.bytes);
  done = Math.min(done, total);
  const percent = progress.phase === "complete" ? 100 : total === 0 ? 0 : Math.min(99, Math.floor((done / total) * 100));
  return { total, done, percent };
}

/** Bytes per second over the samples of the last 5 s (time in ms, bytes done). */
export function rateOf(samples: Array<{ at: number; done: number }>, now: number): number {
  const recent = samples.filter((s) => now - s.at <= 5000);
  if (recent.length < 2) return 0;
  const first = recent[0];
  const last = recent[recent.length - 1];
  return last.at > first.at ? ((last.done - first.done) * 1000) / (last.at - first.at) : 0;
}

// The rate a paused transfer goes on showing: the last one measured, else, when bytes were seen
// in one view only (the pause came at once), the average since the start.
export function keptRate(kept: number, measured: number, done: number, startedAt: number, now: number): number {
  if (measured > 0) return measured;
  if (kept > 0 || done <= 0 || now <= startedAt) return kept;
  return (done * 1000) / (now - startedAt);
}

export function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export function byteText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(value >= 100 ? 0 : 1)} ${units[unit]}`;
}

/** Display names by peer id; a name two peers share gets " · <id>". */
export function peerNames(peers: Array<{ id: string; name: string }>): Record<string, string> {
  const count = new Map<string, number>();
  for (const p of peers) count.set(p.name, (count.get(p.name) ?? 0) + 1);
  const names: Record<string, string> = {};
  for (const p of peers) names[p.id] = (count.get(p.name) ?? 0) > 1 ? `${p.name} · ${p.id}` : p.name;
  return names;
}

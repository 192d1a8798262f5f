// The main window's side of the capture journal: each step of a capture is reported while
// capture diagnostics are on; every capture ends with exactly one final outcome (or, with
// diagnostics off, a session completion), retried until the back end has taken it; and this
// page's captures are kept alive by renewing their leases.
import { completeCaptureSession, logCaptureEvent, registerCaptureRenderer, renewCaptureLeases } from "./api";
import { currentSettings, settingsLoaded } from "../../app-settings";

export const rendererInstanceId = makeRendererId();

function makeRendererId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `renderer-${uuid}`;
  return `renderer-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

const LIMIT = 512;
const RETRY_DELAYS_MS = [0, 250, 1000];
const LEASE_INTERVAL_MS = 15000;
// Stages still reported after a capture's final outcome.
const AFTER_FINAL = new Set([
  "window_state_observed",
  "copy_completed",
  "copy_failed",
  "preview_overwritten_by_history",
  "preview_overwritten_by_ocr_queue",
  "preview_overwritten_by_new_capture",
  "preview_overwritten_by_manual_image",
  "preview_cleared_by_user",
]);

const startedAt = new Map<string, number>();
const finals = new Map<string, { outcome: string; errorKind?: string; delivered: boolean }>();
const completions = new Set<string>();
const live = new Set<string>();
const assetFailures = new Map<string, string>();

function remember<K>(set: Set<K> | Map<K, unknown>, limit = LIMIT): void {
  while (set.size > limit) {
    const oldest = set.keys().next().value as K;
    set.delete(oldest);
  }
}

const diagnosticsOn = () => settingsLoaded() && currentSettings().capture_diagnostics_enabled === true;

export function captureStarted(captureId: string): void {
  if (!startedAt.has(captureId)) startedAt.set(captureId, performance.now());
  live.add(captureId);
  remember(startedAt);
  remember(live);
}

export function liveCaptureIds(): string[] {
  return [...live].slice(-LIMIT);
}

export function finalRecorded(captureId: string): boolean {
  return finals.has(captureId);
}

export function markAssetFailure(captureId: string, errorKind: string): void {
  assetFailures.set(captureId, errorKind);
  remember(assetFailures);
}

/** One step of a capture; dropped when diagnostics are off or the capture already ended. */
export function journal(captureId: string | null, stage: string, fields: Record<string, unknown> = {}): void {
  if (!diagnosticsOn()) return;
  const id = captureId ?? "";
  if (id && finals.has(id) && !AFTER_FINAL.has(stage)) return;
  const event: Record<string, unknown> = { captureId: id, stage, ...fields };
  const start = id ? startedAt.get(id) : undefined;
  if (start !== undefined && event.elapsedMs === undefined) event.elapsedMs = Math.max(0, Math.round(performance.now() - start));
  logCaptureEvent({ event, rendererInstanceId }).catch(() => undefined);
}

/** The capture's last word, sent once; success turns into degraded after a failed asset save. */
export function recordFinal(captureId: string, outcome: string, errorKind?: string): void {
  if (finals.has(captureId)) return;
  const failed = assetFailures.get(captureId);
  const entry = outcome === "success" && failed ? { outcome: "degraded", errorKind: failed, delivered: false } : { outcome, errorKind, delivered: false };
  finals.set(captureId, entry);
  remember(finals);
  void deliverFinal(captureId);
}

async function deliverFinal(captureId: string): Promise<void> {
  const entry = finals.get(captureId);
  if (!entry || entry.delivered) return;
  if (!diagnosticsOn()) {
    await completeSession(captureId);
    return;
  }
  const event: Record<string, unknown> = { captureId, stage: "final_outcome", outcome: entry.outcome };
  if (entry.errorKind) event.errorKind = entry.errorKind;
  const start = startedAt.get(captureId);
  if (start !== undefined) event.elapsedMs = Math.max(0, Math.round(performance.now() - start));
  for (const delay of RETRY_DELAYS_MS) {
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    try {
      const answer = await logCaptureEvent({ event, rendererInstanceId });
      if (answer?.written === true) {
        entry.delivered = true;
        live.delete(captureId);
        return;
      }
    } catch {
      // Retried below and by the lease timer.
    }
  }
}

/** Ends a capture's session without a record (diagnostics off, or no image to report). */
export async function completeSession(captureId: string): Promise<void> {
  completions.add(captureId);
  remember(completions);
  try {
    await completeCaptureSession({ captureId, rendererInstanceId });
    completions.delete(captureId);
    live.delete(captureId);
    const entry = finals.get(captureId);
    if (entry) entry.delivered = true;
  } catch {
    // Kept for the next lease round.
  }
}

export async function registerRenderer(captureIds: string[]): Promise<void> {
  for (let at = 0; at < Math.max(captureIds.length, 1); at += LIMIT) {
    await registerCaptureRenderer({ rendererInstanceId, captureIds: captureIds.slice(at, at + LIMIT) });
  }
}

async function leaseRound(): Promise<void> {
  for (const [id, entry] of finals) if (!entry.delivered) await deliverFinal(id);
  const ids = [...new Set([...live, ...completions])].slice(-LIMIT);
  try {
    const answer = await renewCaptureLeases({ rendererInstanceId, captureIds: ids });
    if (answer?.rendererRegistered === false) {
      await registerRenderer(ids);
      await renewCaptureLeases({ rendererInstanceId, captureIds: ids });
    }
  } catch {
    // The next round tries again.
  }
  for (const id of [...completions]) await completeSession(id);
}

let leaseTimer: ReturnType<typeof setInterval> | null = null;
let diagnosticsWereOn = false;

/** Starts the lease rounds; switching diagnostics off completes the sessions of unconfirmed finals. */
export function startLeaseRenewal(): () => void {
  leaseTimer ??= setInterval(() => void leaseRound(), LEASE_INTERVAL_MS);
  diagnosticsWereOn = diagnosticsOn();
  return () => {
    if (leaseTimer) clearInterval(leaseTimer);
    leaseTimer = null;
  };
}

export function diagnosticsSettingChanged(): void {
  const on = diagnosticsOn();
  if (diagnosticsWereOn && !on) {
    for (const [id, entry] of finals) if (!entry.delivered) void completeSession(id);
  }
  diagnosticsWereOn = on;
}

// How the capture-sessions panel words the journal: session status tags, the key events of a
// timeline, stage and error-kind texts, durations, and when to poll the journal's status.
import type { MessageKey } from "../../../i18n/catalogue";

export interface CaptureSession {
  sessionKey: string;
  isLifecycle: boolean;
  captureId: string;
  currentRun: boolean;
  firstEventAtMs: number;
  lastEventAtMs: number;
  durationMs?: number;
  eventCount: number;
  status: string;
  lastStage: string;
  finalOutcome?: string;
  firstErrorKind?: string;
  terminalCount: number;
  hasConflictingTerminals: boolean;
  hasError: boolean;
  retentionTruncated?: boolean;
  scrollCapture?: { summary?: string; reason?: string } | null;
}

export interface CaptureEvent {
  eventSequence?: number;
  timestampMs?: number;
  source?: string;
  stage?: string;
  outcome?: string;
  errorKind?: string;
}

/** camelCase to snake_case, spaces and hyphens to underscores, lower case. */
export function normalizeName(value: unknown): string {
  if (typeof value !== "string") return "";
  return value
    .trim()
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .replace(/[\s-]+/g, "_")
    .toLowerCase();
}

export type SessionTag = { key: MessageKey; color?: string; tag: string };

const IN_PROGRESS = new Set(["in_progress", "started", "requested", "received", "ready"]);

/** The status tag of a session row; the first rule that matches wins. */
export function sessionTag(session: CaptureSession): SessionTag {
  const status = normalizeName(session.status);
  const tag = (name: string, color?: string): SessionTag => ({ key: `diagnostics_status_${name}` as MessageKey, color, tag: name });
  if (session.isLifecycle || status === "lifecycle") return tag("lifecycle", "blue");
  if (session.hasConflictingTerminals) return tag("conflict", "red");
  if (IN_PROGRESS.has(status)) return tag("in_progress", "processing");
  if (session.terminalCount === 0 || status === "unfinished" || status === "incomplete") return tag("unfinished", "orange");
  if (status === "cancelled") return tag("cancelled");
  if (status === "superseded") return tag("superseded");
  if (status === "timeout" || status === "no_image") return tag("no_image", "red");
  if (status === "failed" || status === "error") return tag("failed", "red");
  if (status === "attention") return tag("attention", "gold");
  if (status === "degraded" || session.hasError) return tag("degraded", "gold");
  if (status === "success" || status === "completed" || status === "preserved") return tag("success", "green");
  return tag("unknown");
}

const KEY_STAGES = new Set([
  "shortcut_pressed", "shortcut_event_emitted", "print_screen_hook_pressed", "print_screen_hook_released", "print_screen_hook_bypassed",
  "print_screen_hotkey_received", "shortcut_registration_succeeded", "shortcut_registration_failed", "listener_setup_succeeded",
  "listener_setup_failed", "listener_received", "capture_flow_started", "screenclip_launch_requested", "screenclip_launched",
  "wait_started", "wait_cancelled", "wait_timeout", "clipboard_image_detected", "clipboard_read_succeeded", "clipboard_read_failed",
  "preview_updated", "asset_save_succeeded", "asset_save_failed", "copy_completed", "copy_failed", "ocr_queued", "ocr_completed",
  "ocr_failed", "history_create_completed", "history_create_failed", "preview_overwritten_by_history",
  "preview_overwritten_by_ocr_queue", "preview_overwritten_by_new_capture", "preview_overwritten_by_manual_image",
  "preview_cleared_by_user", "capture_completed", "capture_failed", "capture_superseded", "final_outcome",
]);
const PROBLEM_OUTCOMES = new Set(["failed", "error", "timeout", "degraded", "dropped"]);

/** Whether the "key" view of a timeline shows the event. */
export function isKeyEvent(event: CaptureEvent): boolean {
  const stage = normalizeName(event.stage);
  return stage.startsWith("scroll_") || KEY_STAGES.has(stage) || normalizeName(event.errorKind) !== "" ||
    PROBLEM_OUTCOMES.has(normalizeName(event.outcome));
}

/** A text that names a key the catalogue may lack: the key, or the fallback with its arguments. */
export type Worded = { key: MessageKey; args: unknown[] };
const spaced = (name: string) => name.replace(/_/g, " ");

/** The stage's text; `known` says whether the catalogue has a key. */
export function stageText(stage: unknown, known: (key: MessageKey) => boolean): Worded {
  const name = normalizeName(stage);
  if (name === "" || name === "unknown") return { key: "diagnostics_stage_unknown", args: [] };
  const key = `diagnostics_stage_${name}` as MessageKey;
  return known(key) ? { key, args: [] } : { key: "diagnostics_stage_unmapped", args: [spaced(name), typeof stage === "string" ? stage : name] };
}

const SCROLL_KINDS = new Set([
  "scroll_capture_busy", "scroll_permission_required", "scroll_platform_unavailable", "scroll_invalid_region",
  "scroll_frame_capture_failed", "scroll_frame_source_lost", "scroll_stitch_failed", "scroll_window_failed", "scroll_session_interrupted",
]);
const CLIPBOARD_KINDS = new Set(["png_encode_failed", "image_input_empty", "image_input_too_large", "image_normalization_failed"]);

/** The error kind's text, first match as the journal's readers expect. */
export function errorKindText(kind: unknown): Worded {
  const k = normalizeName(kind);
  const to = (key: string): Worded => ({ key: key as MessageKey, args: [] });
  if (k === "") return to("diagnostics_none");
  if (SCROLL_KINDS.has(k)) return to(`diagnostics_error_${k}`);
  if (k === "shortcut_delivery_expired") return to("diagnostics_error_shortcut_expired");
  if (k === "renderer_lease_expired") return to("diagnostics_error_renderer_expired");
  if (k === "shortcut_registration_failed" || k === "event_emit_failed") return to("diagnostics_error_shortcut");
  if (k.includes("listener") || k.includes("timer_creation") || k === "monitor_channel_closed") return to("diagnostics_error_listener");
  if (k === "storage_gate_active" || k === "storage_unavailable") return to("diagnostics_error_storage_busy");
  if (k === "cancel_previous_wait_failed") return to("diagnostics_error_cancel_previous_wait");
  if (k === "baseline_failed") return to("diagnostics_error_baseline");
  if (k === "window_hide_failed" || k === "window_show_failed") return to("diagnostics_error_window");
  if (k.includes("tool_invoke") || k.includes("screenclip_launch")) return to("diagnostics_error_capture_tool");
  if (k.includes("clipboard") || CLIPBOARD_KINDS.has(k)) return to("diagnostics_error_clipboard");
  if (k.includes("asset") || k === "image_file_write_failed" || k === "superseded_asset_cleanup_failed") return to("diagnostics_error_save");
  if (k.includes("history")) return to("diagnostics_error_history");
  if (k.includes("preview")) return to("diagnostics_error_preview");
  if (k === "task_join_failed") return to("diagnostics_error_background_task");
  if (k.includes("ocr")) return to("diagnostics_error_ocr");
  if (k.includes("copy")) return to("diagnostics_error_copy");
  if (k === "unknown_session") return to("diagnostics_error_unknown_session");
  if (k === "unknown") return to("diagnostics_error_unknown");
  return { key: "diagnostics_error_unmapped", args: [spaced(k), typeof kind === "string" ? kind : k] };
}

/** red for errors, orange for degraded or dropped, green for success, else blue. */
export function eventColor(event: CaptureEvent): string {
  const outcome = normalizeName(event.outcome);
  if (normalizeName(event.errorKind) !== "" || outcome === "failed" || outcome === "error" || outcome === "timeout") return "red";
  if (outcome === "degraded" || outcome === "dropped") return "orange";
  if (outcome === "success" || outcome === "completed" || outcome === "preserved") return "green";
  return "blue";
}

/** Below a second as milliseconds, else seconds with two decimals. */
export const durationText = (ms: number): Worded =>
  ms < 1000 ? { key: "diagnostics_duration_ms", args: [ms] } : { key: "diagnostics_duration_seconds", args: [(ms / 1000).toFixed(2)] };

/** The writer state's tag colour. */
export function writerColor(state: string): string | undefined {
  if (state === "running" || state === "ready" || state === "available") return "green";
  if (state === "degraded") return "gold";
  if (state === "stopped" || state === "unavailable" || state === "failed") return "red";
  return undefined;
}

/** The status poll: 2 s, doubling after each failure in a row up to four times, at most 30 s. */
export function statusPollDelayMs(failuresInARow: number): number {
  return Math.min(30_000, 2000 * 2 ** Math.min(4, Math.max(0, failuresInARow)));
}

/** A failure that names an outdated snapshot, in its text or nested code, message or cause. */
export function isStaleSnapshot(error: unknown): boolean {
  const texts: string[] = [];
  const collect = (value: unknown, depth: number) => {
    if (depth > 3 || value == null) return;
    if (typeof value === "string") {
      texts.push(value);
      const trimmed = value.trim();
      if (trimmed.startsWith("{") || trimmed.startsWith("\"")) {
        try {
          collect(JSON.parse(trimmed), depth + 1);
        } catch {
          // Plain text.
        }
      }
      return;
    }
    if (value instanceof Error) {
      texts.push(value.message);
      collect((value as { cause?: unknown }).cause, depth + 1);
      return;
    }
    if (typeof value === "object") {
      for (const field of ["code", "message", "cause", "error"]) collect((value as Record<string, unknown>)[field], depth + 1);
    }
  };
  collect(error, 0);
  const text = texts.join(" ").toLowerCase();
  return text.includes("snapshot") && ["expired", "stale", "not found", "invalid"].some((w) => text.includes(w));
}

// The screenshot flow of the main window: after the back end announces a capture, this decides
// the clipboard output, gets the image (from the frozen-capture window, or from the clipboard
// after the system's own capture tool), shows it, saves it as an asset and a history record,
// copies what the output asks for and hands the image to the OCR queue. Many captures may
// overlap; only the newest is current, and older ones never touch the preview, clipboard or window.
import { getCurrentWindow, listen, ErrorCodes, hasErrorCode } from "../../ipc";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import { notifyError, notifyOperation, toast } from "../../feedback/toast";
import { engineReadiness, engineStatus, hostFor, modelStateIssue, modelStateOf, createRecordFor, enqueueOcr, isTextMode, newQueueItem, queueHasWork, setCaptureHooks, type QueueItem, LOCAL_PROVENANCE, updateWorkspace, workspace } from "../../recognition";
import {
  captureStarted,
  completeSession,
  finalRecorded,
  journal,
  liveCaptureIds,
  markAssetFailure,
  recordFinal,
  registerRenderer,
  rendererInstanceId,
  startLeaseRenewal,
} from "./captureJournal";
import { copyImageToClipboard, getClipboardSequenceNumber, readClipboardImageBytes, showMainWindow, waitForClipboardChange, writeClipboardText } from "../../desktop/api";
import { announceResult, installResultActions, routeResult, showRecordInWindow, type ResultRoute } from "./captureResult";
import {
  awaitFrozenCaptureReady,
  cancelScreenshotWait,
  cancelScrollCaptureForReplacement,
  captureFrozenScreenshot,
  parseFrozenCaptureResponse,
  requestScreenshotCapture,
  setCaptureBackgroundVisibility,
  startScrollCapture as startScrollCaptureCommand,
  triggerScreenshot,
} from "./api";
import { currentSettings, settingsSnapshot, type CopyMode, engineHost, engineModel, isRemoteEngine } from "../../app-settings";
import { recordingSession } from "../../recording-session";
import { displayPath } from "../../records";

export interface ShortcutPayload {
  captureId?: unknown;
  captureMode?: unknown;
  annotate?: unknown;
  frozen?: { hideMain?: unknown } | null;
  copyMode?: unknown;
  /** The guide's own capture: the window (with its example) stays on the screen. */
  keepMainWindow?: unknown;
  ocrEngine?: unknown;
  shortcutAtMs?: unknown;
}

export const COPY_MODES: CopyMode[] = ["none", "image", "image_path", "ocr_markdown", "ocr_plaintext"];
const LIMIT_HANDLED = 128;

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

let currentCaptureId: string | null = null;
let generation = 0;
const handled = new Set<string>();
const running = new Set<string>();
let scrollCaptureActive = false;

/** The copy modes an engine offers: the built-in engine has no Markdown output. */
export function engineOffers(engine: string, mode: CopyMode): boolean {
  return engine !== "local" || mode !== "ocr_markdown";
}

export interface OutputDecision {
  mode: CopyMode;
  suppressOcr: boolean;
  reason: MessageKey | null;
  explicit: boolean;
}

/**
 * The capture's clipboard output: a running content recording's mode, else the event's own mode
 * when it names one, else the setting; a text mode that cannot be produced now falls back to
 * saving only, with the reason.
 */
export function decideOutput(payload: ShortcutPayload, annotate: boolean, recordingMode: string | null = null): OutputDecision {
  const s = currentSettings();
  const explicit = typeof payload.copyMode === "string" && COPY_MODES.includes(payload.copyMode as CopyMode);
  const recorded = recordingMode !== null && COPY_MODES.includes(recordingMode as CopyMode);
  const requested: CopyMode = recorded ? (recordingMode as CopyMode) : annotate ? "none" : explicit ? (payload.copyMode as CopyMode) : s.screenshot_copy_mode;
  const checked = recorded || annotate || !explicit || payload.ocrEngine === s.ocr_engine;
  let reason: MessageKey | null = null;
  if (!checked) reason = "screenshot_output_shortcut_engine_changed";
  else if (!engineOffers(s.ocr_engine, requested)) reason = "screenshot_output_shortcut_markdown_unavailable";
  else if (isTextMode(requested)) reason = textModeIssue();
  if (reason) return { mode: "none", suppressOcr: true, reason, explicit };
  return { mode: requested, suppressOcr: false, reason: null, explicit };
}

function textModeIssue(): MessageKey | null {
  const s = currentSettings();
  if (!s.ocr_enabled) return "screenshot_output_shortcut_ocr_disabled";
  const readiness = engineReadiness();
  if (s.ocr_engine === "local") return readiness.kind === "ready" ? null : "screenshot_output_shortcut_local_not_ready";
  const host = hostFor(s.ocr_engine, engineHost(s));
  const server = engineStatus().server;
  const status = server.engine === s.ocr_engine && server.host === host ? server.status : "checking";
  const llama = s.ocr_engine === "llama_cpp";
  if (status === "offline") return llama ? "screenshot_output_shortcut_llama_cpp_offline" : "screenshot_output_shortcut_ollama_offline";
  if (status === "checking") return llama ? "screenshot_output_shortcut_llama_cpp_checking" : "screenshot_output_shortcut_ollama_checking";
  const model = engineModel(s);
  if (!model) return "screenshot_output_shortcut_model_unavailable";
  if (isRemoteEngine(s.ocr_engine) && modelStateIssue(modelStateOf(s.ocr_engine, host, model)) === "msg_model_not_loaded") {
    return "screenshot_text_output_unavailable";
  }
  return null;
}

const FROZEN_MESSAGES: Array<[string, MessageKey]> = [
  ["SCREEN_CAPTURE_PERMISSION_DENIED", "msg_screenshot_permission_denied"],
  ["FROZEN_CAPTURE_EXPIRED", "frozen_capture_expired"],
  ["FROZEN_CAPTURE_DISPLAY_CHANGED", "frozen_capture_display_changed"],
];
function frozenMessage(error: unknown): string {
  const text = errorText(error);
  for (const [code, key] of FROZEN_MESSAGES) if (text.includes(code)) return t(key);
  return t("frozen_capture_failed");
}

function markHandled(id: string): void {
  handled.add(id);
  while (handled.size > LIMIT_HANDLED) handled.delete(handled.values().next().value as string);
}

const isCurrent = (id: string) => currentCaptureId === id;

setCaptureHooks({
  isCurrent,
  newerCaptureRunning: (id) => currentCaptureId !== id && workspace().captureInProgress,
  journal,
  recorded: (id, text) => (text === null ? recordingSession.cancelPending(id) : void recordingSession.complete(id, text, "text")),
});

/** Whether a quit now would lose a capture (the quit-risk test of the flows). */
export function captureHasWork(): boolean {
  return running.size > 0 || workspace().captureInProgress || queueHasWork() || scrollCaptureActive;
}

/** Where a content recording may write its clipboard text now: the capture in front, and whether none is under way. */
export function recordingFlushTarget(): { captureId: string | null; canWrite: boolean } {
  return { captureId: currentCaptureId, canWrite: !workspace().captureInProgress };
}

export function setScrollCaptureActive(active: boolean): void {
  scrollCaptureActive = active;
}

/**
 * Brings the main window back after a capture when it was on screen before it: after a cancel,
 * a failure or an empty result always, after an image unless the user keeps it hidden
 * (`silent_screenshot`). A window that sat unfocused in the background comes back there.
 */
async function showMainAgain(seen: boolean, background: boolean, hadImage: boolean, annotate: boolean, cancelled: boolean): Promise<void> {
  const s = currentSettings();
  if (!(seen || (annotate && hadImage)) || !(annotate || s.silent_screenshot === false || !hadImage)) {
    journal(currentCaptureId, "show_skipped", { outcome: "skipped" });
    return;
  }
  journal(currentCaptureId, "window_show_started");
  try {
    if (cancelled && background && !annotate) await setCaptureBackgroundVisibility({ visible: true });
    else await showMainWindow();
    journal(currentCaptureId, "window_shown", { outcome: "success" });
  } catch (error) {
    journal(currentCaptureId, "window_shown", { outcome: "error", errorKind: "window_show_failed" });
    console.error("Failed to show the main window:", error);
  }
}

/** Handles one `screenshot-shortcut-triggered`; errors never escape to the event layer. */
export async function handleShortcut(payload: ShortcutPayload, barrier: Promise<void>): Promise<void> {
  const captureId = typeof payload?.captureId === "string" && payload.captureId.length > 0 ? payload.captureId : null;
  if (!captureId) {
    console.warn("Screenshot shortcut event without a capture id", payload);
    return;
  }
  const mode = payload.captureMode === "scroll_manual" || payload.captureMode === "scroll_auto" ? payload.captureMode : "region";
  if (mode !== "region") {
    if (handled.has(captureId)) return;
    markHandled(captureId);
    await startScrollCapture(captureId, mode === "scroll_auto");
    return;
  }
  if (running.has(captureId)) {
    void registerRenderer(liveCaptureIds()).catch(() => undefined);
    return;
  }
  if (finalRecorded(captureId)) {
    void completeSession(captureId);
    return;
  }
  if (handled.has(captureId)) return;
  markHandled(captureId);
  running.add(captureId);
  captureStarted(captureId);
  let hadImage = false;
  try {
    hadImage = await runFlow(captureId, payload, barrier);
  } finally {
    running.delete(captureId);
    // The getting-started guide resumes after the capture it started.
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("tessmark:capture-finished", { detail: { captureId, image: hadImage } }));
  }
}

/** One capture from its event to its record; true when it ended with an image. */
async function runFlow(captureId: string, payload: ShortcutPayload, barrier: Promise<void>): Promise<boolean> {
  const recording = { begun: false, mode: null as string | null };
  let hadImage = false;
  try {
    hadImage = await captureFlow(captureId, payload, barrier, recording);
    return hadImage;
  } finally {
    // After the capture flag is down, so that a finishing recording can write its text now;
    // a capture that ended without an image (or failed) leaves nothing to wait for.
    if (recording.begun) {
      if (!hadImage) recordingSession.cancelPending(captureId);
      recordingSession.finishCapture(captureId);
    }
  }
}

async function captureFlow(
  captureId: string,
  payload: ShortcutPayload,
  barrier: Promise<void>,
  recording: { begun: boolean; mode: string | null },
): Promise<boolean> {
  const annotate = payload.annotate === true;
  const frozen = payload.frozen && typeof payload.frozen === "object" ? payload.frozen : null;
  currentCaptureId = captureId;
  let step = "tool_invoke_failed";
  try {
    if (frozen) {
      let ready: boolean;
      try {
        ready = (await awaitFrozenCaptureReady({ captureId })) === true;
      } catch (error) {
        recordFinal(captureId, "error", "tool_invoke_failed");
        void showMainWindow().catch(() => undefined);
        toast({ kind: "error", text: frozenMessage(error), durationMs: 8000 });
        return false;
      }
      if (!ready) {
        void completeSession(captureId);
        return false;
      }
    }
    if (!isCurrent(captureId)) {
      void completeSession(captureId);
      return false;
    }
    // A running content recording takes the capture and answers the output it needs.
    recording.mode = annotate ? null : recordingSession.begin(captureId, "region");
    recording.begun = !annotate;
    if (scrollCaptureActive) {
      const cancelled = await cancelScrollForReplacement();
      if (!cancelled) {
        toast({ kind: "error", text: t("scroll_capture_busy") });
        recordFinal(captureId, "cancelled");
        return false;
      }
    }
    const decision = decideOutput(payload, annotate, recording.mode);
    const recorded = recording.mode !== null;
    if (!decision.reason && decision.explicit && !annotate && !recorded) {
      toast({ kind: "info", text: t("screenshot_output_this_time", t(`settings_copy_mode_${decision.mode}` as MessageKey)), durationMs: 2000 });
    }
    const decisionRevision = settingsSnapshot().ocrConfigRevision;

    await barrier;
    void registerRenderer(liveCaptureIds()).catch(() => undefined);
    const shortcutAt = typeof payload.shortcutAtMs === "number" ? payload.shortcutAtMs : null;
    journal(captureId, "listener_received", {
      outcome: "received",
      ...(shortcutAt !== null ? { shortcutToFrontendMs: Math.max(0, Date.now() - shortcutAt) } : {}),
      mainView: "instant",
      leftPaneMode: "image",
      historySearchActive: false,
      viewingHistoryActive: false,
    });

    const mine = ++generation;
    updateWorkspace({ captureInProgress: true });
    journal(captureId, "capture_flow_started", { outcome: "started" });
    journal(captureId, "cancel_previous_wait_requested");
    try {
      await cancelScreenshotWait({ captureId });
      journal(captureId, "cancel_previous_wait_completed", { outcome: "success" });
    } catch {
      journal(captureId, "cancel_previous_wait_failed", { outcome: "error", errorKind: "cancel_previous_wait_failed" });
    }
    const superseded = () => mine !== generation || !isCurrent(captureId);
    const stopIfSuperseded = () => {
      if (!superseded()) return false;
      journal(captureId, "superseded", { outcome: "superseded" });
      recordFinal(captureId, "superseded");
      return true;
    };

    const s = currentSettings();
    const hide = frozen && typeof frozen.hideMain === "boolean" ? frozen.hideMain : payload.keepMainWindow === true ? false : s.hide_on_screenshot;
    let visible = false;
    let focused = false;
    if (hide || s.capture_diagnostics_enabled) {
      try {
        visible = (await getCurrentWindow().isVisible()) === true;
      } catch {
        visible = false;
      }
      focused = typeof document !== "undefined" && document.hasFocus();
      journal(captureId, "window_state_observed", { windowVisible: visible, windowFocused: focused });
    }
    const background = visible && !focused;

    let image: Blob | null = null;
    let outcome = "no_image";
    step = "tool_invoke_failed";
    if (frozen) {
      journal(captureId, "tool_invoke_started", { outcome: "started" });
      const bytes = await captureFrozenScreenshot({ captureId, rendererInstanceId, backgroundMain: background });
      const answer = parseFrozenCaptureResponse(bytes);
      journal(captureId, "tool_invoked", { outcome: answer.kind === "image" ? "changed" : answer.superseded ? "superseded" : "cancelled" });
      if (answer.kind === "image") {
        image = answer.image;
        outcome = "changed";
      } else {
        outcome = answer.superseded ? "superseded" : "cancelled";
      }
    } else {
      const clip = await clipboardCapture(captureId, hide && visible, background, () => superseded());
      image = clip.image;
      outcome = clip.outcome;
      step = clip.step;
    }
    if (stopIfSuperseded()) return false;

    step = "window_show_failed";
    await showMainAgain(visible, background, image !== null, annotate, outcome === "cancelled");
    // A window left hidden needs something else to show where the result went.
    const route: ResultRoute = image && !annotate ? await routeResult() : "window";

    if (!image) {
      updateWorkspace({ captureInProgress: false });
      if (outcome === "timeout" || outcome === "no_image" || outcome === "error") toast({ kind: "warning", text: t("msg_no_screenshot_detected") });
      recordFinal(captureId, outcome === "superseded" ? "superseded" : outcome === "cancelled" ? "cancelled" : outcome);
      return false;
    }

    step = "preview_update_failed";
    const item = newQueueItem({
      blob: image,
      captureId,
      copyMode: decision.mode,
      forceOcr: isTextMode(decision.mode),
      skipOcr: decision.suppressOcr,
      resultNotice: route !== "window",
      recording: recorded && isTextMode(decision.mode),
    });
    item.ocrRevision = decisionRevision;
    const url = URL.createObjectURL(image);
    const w = workspace();
    const previewBusy = w.recognising || queueHasWork() || w.pendingRows.length > 0;
    if (!previewBusy) {
      if (w.preview?.captureId) journal(w.preview.captureId, "preview_overwritten_by_new_capture");
      updateWorkspace({ preview: { url, captureId, itemId: item.id }, resultText: "", resultError: "" });
      journal(captureId, "preview_updated", { outcome: "success" });
    } else {
      journal(captureId, "preview_updated", { outcome: "skipped" });
    }

    step = "unknown";
    const rowKey = `pending-${captureId}`;
    updateWorkspace((ws) => ({ pendingRows: [{ key: rowKey, thumbUrl: url }, ...ws.pendingRows] }));
    let saved = false;
    try {
      await createRecordFor(item, "", LOCAL_PROVENANCE_FOR());
      saved = true;
    } catch (error) {
      markAssetFailure(captureId, "asset_save_failed");
      console.error("Screenshot could not be saved:", error);
    } finally {
      updateWorkspace((ws) => ({ pendingRows: ws.pendingRows.filter((r) => r.key !== rowKey), captureInProgress: mine === generation ? false : ws.captureInProgress }));
    }
    if (saved && route === "window") showRecordInWindow(item);
    else if (saved) item.onSettled = () => void announceResult(item, route);
    if (recorded) {
      // The recording copies every item at its end: the path joins it now, a text after OCR.
      if (saved && decision.mode === "image_path" && item.path) recordingSession.complete(captureId, displayPath(item.path), "path");
      else if (!saved || !isTextMode(decision.mode)) recordingSession.cancelPending(captureId);
    } else if (saved && (decision.mode === "image" || decision.mode === "image_path") && isCurrent(captureId)) {
      await copyImageOutput(captureId, item, decision.mode);
    }

    if (decision.reason) {
      const text = t(decision.reason);
      toast({ kind: "warning", key: "screenshot-output-shortcut", text, durationMs: 5000 });
      notifyError(text, t("notification_send_failed"));
    } else if (saved && !isTextMode(decision.mode) && route === "window") {
      notifyOperation("image_saved", t("msg_screenshot_success"), t("notification_send_failed"));
    }
    if (saved || item.blob) enqueueOcr(item);
    recordFinal(captureId, "success");
    return true;
  } catch (error) {
    console.error("Screenshot flow failed:", error);
    updateWorkspace({ captureInProgress: false });
    if (frozen) toast({ kind: "error", text: frozenMessage(error), durationMs: 8000 });
    void showMainWindow().catch(() => undefined);
    recordFinal(captureId, "error", step);
    return false;
  }
}

// Captures are saved before recognition with the engine that is current at that moment.
function LOCAL_PROVENANCE_FOR() {
  const s = currentSettings();
  return s.ocr_engine === "local" ? LOCAL_PROVENANCE : { engine: s.ocr_engine, model: engineModel(s), promptName: "", promptText: "" };
}

async function copyImageOutput(captureId: string, item: QueueItem, mode: "image" | "image_path"): Promise<void> {
  if (!item.path) return;
  journal(captureId, "copy_started", { copyMode: mode });
  try {
    const written =
      mode === "image"
        ? await copyImageToClipboard({ path: item.path, captureId })
        : await writeClipboardText({ text: item.path, captureId });
    if (written === false) {
      journal(captureId, "copy_skipped", { outcome: "skipped" });
      return;
    }
    toast({ kind: "success", key: "auto-copy", text: t(mode === "image" ? "msg_copied_screenshot" : "msg_image_path_copied"), durationMs: 2000, visibleWindowOnly: true });
    journal(captureId, "copy_completed", { outcome: "success" });
  } catch (error) {
    console.error("[clipboard] Copy failed:", error);
    journal(captureId, "copy_failed", { outcome: "error", errorKind: "copy_failed" });
    toast({ kind: "error", text: t("msg_copy_failed") });
    notifyError(t("msg_copy_failed"), t("notification_send_failed"));
  }
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes as BufferSource);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** The clipboard path: the system's capture tool puts the image on the clipboard. */
async function clipboardCapture(
  captureId: string,
  hideWindow: boolean,
  background: boolean,
  superseded: () => boolean,
): Promise<{ image: Blob | null; outcome: string; step: string }> {
  journal(captureId, "baseline_started");
  let baselineSequence: number | null = null;
  let baselineFingerprint: string | null = null;
  let reliable = true;
  try {
    const sequence = await getClipboardSequenceNumber({ captureId });
    baselineSequence = typeof sequence === "number" ? sequence : null;
    journal(captureId, "clipboard_sequence_checked", { outcome: "success", ...(baselineSequence !== null ? { clipboardSequence: baselineSequence } : {}) });
    if (baselineSequence === null) {
      journal(captureId, "clipboard_read_started");
      try {
        const bytes = await readClipboardImageBytes({ captureId });
        baselineFingerprint = await sha256Hex(bytes);
        journal(captureId, "clipboard_read_succeeded", { outcome: "success", byteLength: bytes.length });
      } catch (error) {
        const text = errorText(error);
        reliable = /clipboard_image_missing/.test(text);
        journal(captureId, "clipboard_read_failed", { outcome: "error", errorKind: "clipboard_read_failed" });
      }
    }
    journal(captureId, "baseline_captured", { outcome: "success" });
  } catch {
    reliable = false;
    journal(captureId, "baseline_failed", { outcome: "error", errorKind: "baseline_failed" });
  }
  if (superseded()) return { image: null, outcome: "superseded", step: "tool_invoke_failed" };

  if (hideWindow) {
    journal(captureId, "window_hide_started");
    try {
      if (background) await setCaptureBackgroundVisibility({ visible: false });
      else await getCurrentWindow().hide();
      await new Promise((resolve) => setTimeout(resolve, 300));
      journal(captureId, "window_hidden", { outcome: "success" });
    } catch (error) {
      journal(captureId, "window_hidden", { outcome: "error", errorKind: "window_hide_failed" });
      throw error;
    }
  } else {
    journal(captureId, "hide_skipped", { outcome: "skipped" });
  }

  journal(captureId, "tool_invoke_started", { outcome: "started" });
  try {
    await triggerScreenshot({ captureId, rendererInstanceId });
    journal(captureId, "tool_invoked", { outcome: "success" });
  } catch (error) {
    journal(captureId, "tool_invoke_failed", { outcome: "error", errorKind: "tool_invoke_failed" });
    if (hasErrorCode(errorText(error), ErrorCodes.SCREEN_CAPTURE_PERMISSION_DENIED)) toast({ kind: "error", text: t("msg_screenshot_permission_denied"), durationMs: 8000 });
    throw error;
  }

  journal(captureId, "clipboard_wait_started", { timeoutMs: 60000 });
  let wait: string;
  try {
    wait = String(
      await waitForClipboardChange({ timeoutMs: 60000, captureId, baselineFingerprint, baselineReliable: reliable }),
    );
  } catch {
    journal(captureId, "clipboard_wait_completed", { outcome: "error", errorKind: "clipboard_wait_failed" });
    return { image: null, outcome: "error", step: "clipboard_wait_failed" };
  }
  journal(captureId, "clipboard_wait_completed", { outcome: wait === "changed" || wait === "cancelled" || wait === "timeout" ? wait : "error" });
  if (wait !== "changed" && wait !== "cancelled") return { image: null, outcome: wait === "timeout" ? "timeout" : "error", step: "clipboard_wait_failed" };
  try {
    const bytes = await readClipboardImageBytes(baselineSequence !== null ? { captureId, baselineSequence } : { captureId });
    if (baselineSequence === null && wait !== "changed") {
      if (!reliable || (await sha256Hex(bytes)) === baselineFingerprint) return { image: null, outcome: "cancelled", step: "unknown" };
    }
    return { image: new Blob([bytes as BlobPart], { type: "image/png" }), outcome: "changed", step: "unknown" };
  } catch (error) {
    if (hasErrorCode(errorText(error), ErrorCodes.SCREENSHOT_CAPTURE_SUPERSEDED)) return { image: null, outcome: "superseded", step: "unknown" };
    return { image: null, outcome: wait === "cancelled" ? "cancelled" : "no_image", step: "unknown" };
  }
}

async function cancelScrollForReplacement(): Promise<boolean> {
  const deadline = Date.now() + 8000;
  for (;;) {
    try {
      await cancelScrollCaptureForReplacement();
      scrollCaptureActive = false;
      return true;
    } catch (error) {
      const retryable = hasErrorCode(error, ErrorCodes.SCROLL_CAPTURE_SELECTOR_PREPARING);
      if (!retryable || Date.now() >= deadline) return false;
      await new Promise((resolve) => setTimeout(resolve, 80));
    }
  }
}

async function startScrollCapture(captureId: string, autoScroll: boolean): Promise<void> {
  if (scrollCaptureActive) {
    toast({ kind: "warning", text: t("scroll_capture_busy") });
    recordFinal(captureId, "cancelled");
    return;
  }
  if (workspace().captureInProgress) {
    toast({ kind: "warning", text: t("scroll_capture_wait_current") });
    recordFinal(captureId, "cancelled");
    return;
  }
  // The recording knows the capture by a stand-in id until the back end names it.
  const stand = `record-scroll-${newUuid()}`;
  const mode = recordingSession.begin(stand, "scroll");
  scrollRecording = { id: stand, mode, bound: false };
  try {
    scrollCaptureActive = true;
    const answer = (await startScrollCaptureCommand({
      options: { autoScroll, autoScrollSpeed: currentSettings().scroll_capture_auto_scroll_speed, diagnosticCaptureId: captureId, rendererInstanceId },
    })) as { captureId?: unknown } | null;
    if (typeof answer?.captureId === "string" && answer.captureId) bindScrollRecording(answer.captureId);
  } catch (error) {
    scrollCaptureActive = false;
    if (scrollRecording?.id === stand) endScrollRecording(null);
    const e = (error ?? {}) as { kind?: string; message?: string };
    if (e.kind === "invalid_session") return;
    const detail = String(e.message ?? errorText(error)).replace(/\s+/g, " ").slice(0, 320);
    toast({ kind: "error", text: `${t("scroll_capture_start_failed")} ${detail}` });
  }
}

interface ScrollCaptureState {
  captureId?: string;
  phase?: string;
  result?: { path?: string; assetFilePk?: number; width?: number; height?: number } | null;
}
const recordedScrollCaptures = new Set<string>();

// The scroll capture a content recording may be waiting for: its id (a stand-in until bound) and mode.
let scrollRecording: { id: string; mode: string | null; bound: boolean } | null = null;

function newUuid(): string {
  return typeof crypto?.randomUUID === "function" ? crypto.randomUUID() : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function bindScrollRecording(captureId: string): void {
  if (!scrollRecording || scrollRecording.bound) return;
  recordingSession.rebindCapture(scrollRecording.id, captureId);
  scrollRecording = { ...scrollRecording, id: captureId, bound: true };
}

/** The scroll capture's recording item is done: completed with a path, or cancelled (null). */
function endScrollRecording(path: string | null): void {
  const r = scrollRecording;
  if (!r) return;
  scrollRecording = null;
  if (path !== null && r.mode === "image_path") recordingSession.complete(r.id, displayPath(path), "path");
  else if (path === null || !isTextMode(r.mode as CopyMode)) recordingSession.cancelPending(r.id);
  recordingSession.finishCapture(r.id);
}

/**
 * A scroll capture that ended: the main window may start captures again, and a stitched image
 * becomes a history record whose text the OCR queue recognises.
 */
export async function handleScrollCaptureState(state: ScrollCaptureState): Promise<void> {
  const phase = state?.phase ?? "";
  const id = state.captureId ?? "";
  if (id && scrollRecording && !scrollRecording.bound) bindScrollRecording(id);
  if (!["completed", "partial", "cancelled", "error"].includes(phase)) return;
  if (phase !== "error") scrollCaptureActive = false;
  const result = state.result;
  const recordingOf = scrollRecording?.id === id ? scrollRecording : null;
  const final = phase !== "error" || (state as { error?: { recoverable?: unknown } }).error?.recoverable !== true;
  if (!result?.path || result.assetFilePk === undefined || !id || recordedScrollCaptures.has(id)) {
    if (recordingOf && final && !recordedScrollCaptures.has(id)) endScrollRecording(null);
    return;
  }
  recordedScrollCaptures.add(id);
  scrollCaptureActive = false;
  const recordingMode = recordingOf?.mode ?? null;
  // The back end brings the window back unless the user keeps it hidden; then something else must show the result.
  const route: ResultRoute = currentSettings().silent_screenshot === false ? "window" : await routeResult();
  const copyMode: CopyMode = recordingMode !== null && COPY_MODES.includes(recordingMode as CopyMode) ? (recordingMode as CopyMode) : "none";
  const item = newQueueItem({
    path: result.path,
    assetFilePk: result.assetFilePk,
    captureId: id,
    copyMode,
    forceOcr: isTextMode(copyMode),
    skipOcr: false,
    resultNotice: route !== "window",
    recording: recordingOf !== null && isTextMode(copyMode),
  });
  try {
    await createRecordFor(item, "", LOCAL_PROVENANCE_FOR());
  } catch (error) {
    console.error("Scroll capture could not be saved:", error);
    toast({ kind: "error", text: t("scroll_capture_failed") });
    if (recordingOf) endScrollRecording(null);
    return;
  }
  if (recordingOf) endScrollRecording(item.path ?? result.path);
  if (route !== "window") item.onSettled = () => void announceResult(item, route);
  // A capture cut short says so: it kept what lined up, not all that the user scrolled past.
  const size = [result.width ?? 0, result.height ?? 0];
  if (phase === "partial") {
    const text = t("scroll_capture_result_partial", ...size);
    toast({ kind: "warning", key: `scroll-capture-result-${id}`, text, durationMs: 8000 });
    if (route !== "window") notifyError(text, t("notification_send_failed"));
  } else {
    toast({ kind: "success", key: `scroll-capture-result-${id}`, text: t("scroll_capture_result_done", ...size), durationMs: 3000, visibleWindowOnly: true });
  }
  enqueueOcr(item);
}

/**
 * A result notification's action: the record in the result tab while the preview still shows
 * its capture, else the image list opens it.
 */
function openRecordFromNotice(recordId: string): void {
  if (workspace().lastRecord?.id === recordId) {
    updateWorkspace((s) => ({ resultTabRequest: s.resultTabRequest + 1 }));
    return;
  }
  window.dispatchEvent(new CustomEvent("tessmark:open-history-record", { detail: { recordId } }));
}

/** The capture button of the image workspace; the guide keeps the window (its example) on screen. */
export async function requestCapture(options: { keepMainWindow?: boolean } = {}): Promise<void> {
  if (scrollCaptureActive && !(await cancelScrollForReplacement())) {
    toast({ kind: "error", text: t("scroll_capture_busy") });
    return;
  }
  try {
    await requestScreenshotCapture(options.keepMainWindow ? { keepMainWindow: true } : undefined);
  } catch (error) {
    console.error("request_screenshot_capture failed", error);
    toast({ kind: "error", text: t("msg_screenshot_start_failed") });
  }
}

/**
 * Installs the shortcut listener (once the settings have loaded). Events that arrive while it
 * registers are held, and their capture ids are given to the journal before any of them runs.
 */
export function installScreenshotListener(): () => void {
  let disposed = false;
  let unlisten: (() => void) | null = null;
  const held: ShortcutPayload[] = [];
  let release!: () => void;
  const barrier = new Promise<void>((resolve) => (release = resolve));
  let ready = false;
  const stopLeases = startLeaseRenewal();
  let unlistenScroll: (() => void) | null = null;
  const stopResultActions = installResultActions(openRecordFromNotice);
  void listen<ScrollCaptureState>("scroll-capture-state-changed", (event) => void handleScrollCaptureState(event.payload)).then((undo) =>
    disposed ? undo() : (unlistenScroll = undo),
  );
  listen<ShortcutPayload>("screenshot-shortcut-triggered", (event) => {
    if (disposed) return;
    if (!ready) held.push(event.payload);
    else void handleShortcut(event.payload, barrier);
  }).then(
    async (undo) => {
      if (disposed) {
        undo();
        return;
      }
      unlisten = undo;
      const ids = held.map((p) => (typeof p?.captureId === "string" ? p.captureId : "")).filter(Boolean);
      try {
        await registerRenderer(ids);
        journal(null, "listener_setup_succeeded", { outcome: "ready" });
      } catch {
        journal(null, "listener_setup_failed", { outcome: "error", errorKind: "listener_setup_failed" });
      }
      ready = true;
      release();
      for (const payload of held.splice(0)) void handleShortcut(payload, barrier);
    },
    (error) => {
      console.error("Screenshot listener failed", error);
      journal(null, "listener_setup_failed", { outcome: "error", errorKind: "listener_setup_failed" });
    },
  );
  return () => {
    disposed = true;
    stopLeases();
    stopResultActions();
    unlisten?.();
    unlistenScroll?.();
  };
}

/** Test seam. */
export function resetFlowForTests(): void {
  currentCaptureId = null;
  generation = 0;
  handled.clear();
  running.clear();
  scrollCaptureActive = false;
}


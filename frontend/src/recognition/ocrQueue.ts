// The main window's OCR queue: images wait their turn, one recognition runs at a time, and each
// image ends in history as a record (its text as a version) even when recognition fails, is
// cancelled, or cannot run. A failed history write pauses the queue and keeps every image.
//
//   idle --queue--> running --done/failed--> (history write) --> next item | idle
//   running --engine still starting--> waiting --engine settles / setting changes--> running
//   (history write fails) --> paused --retry--> running
import { translate, type MessageKey } from "../i18n/catalogue";
import { reportFrontendError } from "../boot/errors";
import { errorText } from "../feedback/failureNotice";
import { engineReadiness, engineStatus, ensureLocalEngine, checkModelServer, hostFor, modelListOf, setModelState, subscribeEngineStatus } from "./engineStatus";
import { notifyError, notifyOperation, toast } from "../feedback/toast";
import { LOCAL_PROVENANCE, RecognitionError, promptPlan, promptProfile, runRecognition, type Provenance } from "./recognition";
import { updateWorkspace, workspace } from "./imageWorkspace";
import { localOcrLayout } from "./localOcrText";
import type { PromptChoice } from "./promptChoice";
import { receivePreferenceRevision } from "./receivePreference";
import { writeClipboardText } from "../desktop/api";
import { createHistoryRecord, getHistoryRecord, updateHistoryRecord } from "./api";
import { saveOcrImageBinary, toPlainText, historyWritesRefused, reloadFailedHistory } from "../records";
import { currentSettings, engineHost, engineModel, settingsSnapshot, type CopyMode } from "../app-settings";
import { ErrorCodes, hasErrorCode } from "../ipc";

export type OcrStatus = "incomplete" | "no_text";

export interface HistoryVersion {
  id: string;
  result: string;
  promptName: string;
  promptText: string;
  timestamp: number;
  engine: string;
  model: string;
  ocrStatus?: OcrStatus;
}

export interface HistoryRecord {
  id: string;
  timestamp: number;
  result: string;
  promptName: string;
  promptText: string;
  engine: string;
  model: string;
  versions: HistoryVersion[];
  imagePath?: string;
  imageAssetFilePk?: number;
  ocrStatus?: OcrStatus;
  rowVersion?: number;
  [key: string]: unknown;
}

export interface QueueItem {
  id: number;
  blob?: Blob;
  path?: string;
  assetFilePk?: number;
  captureId: string | null;
  copyMode: CopyMode;
  forceOcr: boolean;
  skipOcr: boolean;
  /** Where an image came from when not from a capture; collected images come from clipboard collection. */
  origin?: "paste" | "received" | "collected";
  ocrRevision: number;
  /** The template the user chose for this run (model servers); else the settings' one. */
  prompt?: PromptChoice;
  /** A received or collected image: the record made for it, read again before it is recognised. */
  recordId?: string;
  /** A received image: the receive preference's revision when it was queued. */
  receiveRevision?: number;
  record?: HistoryRecord;
  pendingSave?: { resultText: string; provenance: Provenance; ocrStatus?: OcrStatus; resumeOcr: boolean };
  lastSaveError?: string;
  /** Whether a recognition of this item finished with its text saved (set by the queue). */
  recognised?: boolean;
  /** Told once when the item leaves the queue: recognised and saved, or not. */
  onSettled?: (recognised: boolean) => void;
  /** The capture flow tells the result itself (its window stayed hidden): no "recognised" notice. */
  resultNotice?: boolean;
  /** The store kept this capture in an existing record with the same image; told once its text is saved. */
  merged?: boolean;
  /** A capture of a content recording: its text goes to the recording, not to the clipboard. */
  recording?: boolean;
  /** The recognised text a recording item receives once the item leaves the queue. */
  recordingText?: string;
}

/** What the capture flow tells the queue and hears from it. */
export interface CaptureHooks {
  isCurrent(captureId: string): boolean;
  newerCaptureRunning(captureId: string): boolean;
  journal(captureId: string | null, stage: string, fields?: Record<string, unknown>): void;
  /** A recording capture left the queue: its recognised text, or null when it has none. */
  recorded?(captureId: string, text: string | null): void;
}

const TEXT_MODES: CopyMode[] = ["ocr_markdown", "ocr_plaintext"];
export const isTextMode = (mode: CopyMode) => TEXT_MODES.includes(mode);
const PAINT_INTERVAL_MS = 40;

let hooks: CaptureHooks = { isCurrent: () => false, newerCaptureRunning: () => false, journal: () => {} };
const queue: QueueItem[] = [];
let running: { item: QueueItem; abort: AbortController } | null = null;
let waiting = false;
let paused = false;
let draining = false;
// The item the queue is working on (it stays at the head until it is done).
let queueHead: QueueItem | null = null;
let nextItemId = 1;
let recordCounter = 0;
// Serialises history writes with refreshes started by events.
let historyChain: Promise<unknown> = Promise.resolve();

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

export function setCaptureHooks(next: CaptureHooks): void {
  hooks = next;
}

/** Runs `job` after every history write and refresh queued before it. */
export function onHistoryChain<T>(job: () => Promise<T>): Promise<T> {
  const run = historyChain.then(job, job);
  historyChain = run.catch(() => undefined);
  return run;
}

/** Record and version ids: the time in ms, a dash and a counter of this page. */
export function newRecordId(): string {
  recordCounter += 1;
  return `${Date.now()}-${recordCounter}`;
}

function publish(): void {
  const receivedRunning = running?.item.origin === "received";
  // A running item stays at the head of the queue until it is done.
  const receivedLeft = queue.filter((item) => item.origin === "received").length;
  updateWorkspace({ queueDepth: queue.length + (running ? 1 : 0), queuePaused: paused, receivedOcr: receivedLeft > 0 ? { left: receivedLeft, running: receivedRunning } : null });
}

/** Work a quit would lose: a recognition, a queued image or a pending history write. */
export function queueHasWork(): boolean {
  return running !== null || queue.length > 0 || draining;
}

export function newQueueItem(fields: Omit<QueueItem, "id" | "ocrRevision">): QueueItem {
  return { ...fields, id: nextItemId++, ocrRevision: settingsSnapshot().ocrConfigRevision };
}

export function enqueueOcr(item: QueueItem): void {
  queue.push(item);
  hooks.journal(item.captureId, "ocr_queued", { outcome: "started", queueDepth: queue.length });
  publish();
  void drive();
}

/** Cancels the running recognition only; its image is kept, the queue goes on. */
export function cancelCurrentRecognition(): boolean {
  if (!running) return false;
  running.abort.abort();
  return true;
}

/** The stop button: cancels the run and saves every waiting image without text. */
export function stopAll(): void {
  // Received images waiting for automatic recognition are forgotten: their records stay as they are.
  const rest = queue.splice(0).filter((item) => item.origin !== "received" || item === queueHead);
  for (const item of rest) item.skipOcr = true;
  queue.push(...rest);
  running?.abort.abort();
  updateWorkspace({ progress: null });
  void drive();
}

/** Re-drives a queue that waited for the engine. */
export function redriveQueue(): void {
  if (waiting) {
    waiting = false;
    void drive();
  }
}

subscribeEngineStatus(() => {
  const readiness = engineReadiness();
  if (readiness.kind !== "wait") redriveQueue();
});

async function drive(): Promise<void> {
  if (running || paused || draining) return;
  draining = true;
  try {
    while (queue.length > 0 && !paused) {
      const item = queue[0];
      queueHead = item;
      const outcome = await process(item);
      queueHead = null;
      if (outcome === "wait") {
        waiting = true;
        return;
      }
      if (outcome === "paused") return;
      queue.shift();
      publish();
      if (item.recording && item.captureId) hooks.recorded?.(item.captureId, item.recordingText ?? null);
      item.onSettled?.(item.recognised === true);
    }
  } finally {
    draining = false;
    publish();
  }
}

type Outcome = "done" | "wait" | "paused";

function ocrWanted(item: QueueItem): boolean {
  const s = currentSettings();
  if (!s.ocr_enabled || item.ocrRevision !== settingsSnapshot().ocrConfigRevision) return false;
  if (item.forceOcr) return true;
  if (item.origin === "paste") return s.text_paste_images_to_ocr && s.auto_ocr_on_paste;
  if (item.origin === "received") return s.auto_ocr_on_receive && item.receiveRevision === receivePreferenceRevision();
  // A collected image is always an image record, so only the paste switch applies to it.
  if (item.origin === "collected") return s.auto_ocr_on_paste;
  return s.auto_send_clipboard_image;
}

const madeElsewhere = (item: QueueItem) => item.origin === "received" || item.origin === "collected";

async function process(item: QueueItem): Promise<Outcome> {
  if (madeElsewhere(item)) {
    if (item.skipOcr) return "done";
    if (!item.record && !(await readCreated(item))) return "done";
  }
  if (item.pendingSave && !item.pendingSave.resumeOcr) return (await saveToHistory(item)) ? "done" : "paused";
  if (!item.blob && !item.path && item.assetFilePk === undefined) return (await saveWithoutText(item)) ? "done" : "paused";
  if (item.skipOcr) {
    if (isTextMode(item.copyMode)) toast({ kind: "warning", text: t("screenshot_output_no_text_warning"), durationMs: 5000 });
    const saved = await saveWithoutText(item);
    if (saved) toast({ kind: "success", text: t("msg_screenshot_saved_only"), durationMs: 2000, visibleWindowOnly: true });
    return saved ? "done" : "paused";
  }
  if (ocrWanted(item)) {
    const readiness = engineReadiness();
    if (readiness.kind === "wait") {
      toast({ kind: "info", key: "ocr-engine-wait", text: t("msg_image_waiting_for_engine"), durationMs: 4000 });
      if (currentSettings().ocr_engine === "local") void ensureLocalEngine();
      else void checkModelServer();
      return "wait";
    }
    if (readiness.kind === "ready") return recognise(item);
  }
  const impossible = ocrWantedButImpossible(item);
  // A received or collected image keeps its record as it was written.
  if (madeElsewhere(item)) {
    if (impossible && item.origin === "received") toast({ kind: "info", key: "received-ocr-unavailable", text: t("received_image_ocr_unavailable"), durationMs: 4000 });
    return "done";
  }
  const saved = await saveWithoutText(item);
  if (saved && impossible) {
    toast({ kind: "info", text: t("msg_screenshot_saved_engine_not_ready"), durationMs: 3000 });
  }
  return saved ? "done" : "paused";
}

/**
 * Reads a received or collected image's record before recognising it: false when it is gone, its
 * image changed, or it already has text, a status or versions (nothing to do then), or the read failed.
 */
async function readCreated(item: QueueItem): Promise<boolean> {
  let record: HistoryRecord | null = null;
  try {
    record = await getHistoryRecord({ recordId: item.recordId ?? "" });
  } catch (error) {
    console.error("[ocr] reading an image record failed", error);
    if (item.origin === "received") toast({ kind: "warning", key: "received-ocr-failed", text: t("received_image_ocr_failed"), durationMs: 4000 });
    else toast({ kind: "warning", key: "collected-ocr-failed", text: t("paste_image_ocr_not_started"), durationMs: 4000 });
    return false;
  }
  if (!record || typeof record !== "object") return false;
  const hasImage = (typeof record.imagePath === "string" && record.imagePath !== "") || typeof record.imageAssetFilePk === "number";
  const untouched = String(record.result ?? "").trim() === "" && !record.ocrStatus && (!Array.isArray(record.versions) || record.versions.length === 0);
  if (!hasImage || !untouched) return false;
  item.record = { ...record, versions: [] };
  item.path = record.imagePath;
  item.assetFilePk = record.imageAssetFilePk;
  return true;
}

function ocrWantedButImpossible(item: QueueItem): boolean {
  return ocrWanted(item) && engineReadiness().kind === "unavailable";
}

async function saveWithoutText(item: QueueItem): Promise<boolean> {
  item.pendingSave = { resultText: "", provenance: provenanceFor(), resumeOcr: false };
  return saveToHistory(item);
}

function provenanceFor(choice?: PromptChoice): Provenance {
  const s = currentSettings();
  if (s.ocr_engine === "local") return LOCAL_PROVENANCE;
  const model = engineModel(s);
  const host = hostFor(s.ocr_engine, engineHost(s));
  const profile = promptProfile(s.ocr_prompt_profile, s.ocr_engine, model, modelListOf(s.ocr_engine, host));
  if (choice?.kind === "template" || choice?.kind === "custom") {
    const plan = promptPlan(profile, "custom", choice.prompt, s.language);
    return { engine: s.ocr_engine, model, promptName: choice.kind === "template" ? choice.name : "自定义", promptText: plan.prompt, promptPlan: plan };
  }
  const chosenPreset = choice?.kind === "preset" ? choice.preset : s.ocr_prompt_preset;
  const plan = promptPlan(profile, chosenPreset, s.custom_prompt, s.language);
  const preset = ["general", "table", "code", "formula", "plaintext"].includes(chosenPreset) ? chosenPreset : "general";
  const promptName = chosenPreset === "custom" ? "自定义" : t(`preset_${preset}` as MessageKey);
  return { engine: s.ocr_engine, model, promptName, promptText: plan.prompt, promptPlan: plan };
}

const isPreviewOf = (item: QueueItem) => workspace().preview?.itemId === item.id;

/** A queued image that is recognised now takes the preview over from the one shown before. */
function adoptPreview(item: QueueItem): void {
  if (isPreviewOf(item) || !item.blob) return;
  const shown = workspace().preview;
  if (shown?.captureId) hooks.journal(shown.captureId, "preview_overwritten_by_ocr_queue");
  updateWorkspace({ preview: { url: URL.createObjectURL(item.blob), captureId: item.captureId, itemId: item.id }, resultText: "", resultError: "" });
}

async function recognise(item: QueueItem): Promise<Outcome> {
  const s = currentSettings();
  const provenance = provenanceFor(item.prompt);
  const abort = new AbortController();
  running = { item, abort };
  publish();
  adoptPreview(item);
  const own = isPreviewOf(item);
  if (own) {
    updateWorkspace((w) => ({
      resultText: "",
      resultError: "",
      recognising: true,
      resultTabRequest: s.auto_switch_to_result ? w.resultTabRequest + 1 : w.resultTabRequest,
    }));
  }
  hooks.journal(item.captureId, "ocr_started", { outcome: "started", ocrEngine: s.ocr_engine });
  let buffered = "";
  let paintTimer: ReturnType<typeof setTimeout> | null = null;
  const paint = () => {
    paintTimer = null;
    if (isPreviewOf(item)) updateWorkspace({ resultText: buffered });
  };
  try {
    const text = await runRecognition({
      engine: s.ocr_engine,
      model: provenance.model,
      host: hostFor(s.ocr_engine, engineHost(s)),
      numCtx: s.ocr_engine === "ollama" ? Number(s.ollama_num_ctx) || 0 : 0,
      plan: provenance.promptPlan ?? { prompt: "", profile: "generic", output: "raw" },
      image: { blob: item.blob, path: item.path, assetFilePk: item.assetFilePk },
      captureId: item.captureId,
      segmentHeight: Number(s.segment_height) || 2000,
      segmenting: s.enable_segment !== false,
      ...localOcrLayout(s),
      signal: abort.signal,
      onText: (partial) => {
        buffered = partial;
        paintTimer ??= setTimeout(paint, PAINT_INTERVAL_MS);
      },
      onProgress: (index, count) => (isPreviewOf(item) ? updateWorkspace({ progress: count > 1 ? { index, count } : null }) : undefined),
    });
    if (paintTimer) clearTimeout(paintTimer);
    running = null;
    hooks.journal(item.captureId, "ocr_completed", { outcome: "success", ocrEngine: s.ocr_engine });
    if (isPreviewOf(item)) updateWorkspace({ resultText: text, recognising: false, progress: null });
    // Only a text output copies the text, whether the window shows or stays hidden; a
    // recording's capture gives its text to the recording instead.
    if (item.recording) item.recordingText = outputText(item, text, s.ocr_engine);
    else if (isTextMode(item.copyMode)) await copyRecognisedText(item, text, s.ocr_engine);
    else if (!item.resultNotice) notifyOperation("ocr_done", t("msg_ocr_done"), t("notification_send_failed"));
    item.pendingSave = { resultText: text, provenance, ocrStatus: text.trim() === "" ? "no_text" : undefined, resumeOcr: false };
    item.recognised = true;
    return (await saveToHistory(item)) ? "done" : "paused";
  } catch (error) {
    if (paintTimer) clearTimeout(paintTimer);
    running = null;
    const failure = error instanceof RecognitionError ? error : new RecognitionError(errorText(error));
    const partial = failure.partialText;
    if (hasErrorCode(failure.message, ErrorCodes.MODEL_NOT_LOADED)) {
      setModelState(s.ocr_engine, hostFor(s.ocr_engine, engineHost(s)), provenance.model, { state: "unloaded" });
    }
    if (!failure.cancelled && !abort.signal.aborted) {
      if (isTextMode(item.copyMode)) toast({ kind: "warning", text: t("screenshot_ocr_failed_no_text"), durationMs: 5000 });
      if (isPreviewOf(item)) updateWorkspace({ resultError: recognitionErrorText(failure.message), recognising: false, progress: null });
      hooks.journal(item.captureId, "ocr_failed", { outcome: "error", errorKind: "ocr_failed", ocrEngine: s.ocr_engine });
      reportFrontendError("ocr_recognize", failure, { ocrEngine: s.ocr_engine });
      if (s.ocr_engine === "local") void ensureLocalEngine();
      else void checkModelServer({ silent: true });
      toast({ kind: "warning", text: partial ? t("msg_partial_ocr_saved") : t("msg_ocr_error_saved"), durationMs: 3000 });
    } else {
      if (isPreviewOf(item)) updateWorkspace({ recognising: false, progress: null });
      hooks.journal(item.captureId, "ocr_preserved", { outcome: "preserved" });
    }
    item.pendingSave = { resultText: partial, provenance, ocrStatus: partial ? "incomplete" : undefined, resumeOcr: false };
    return (await saveToHistory(item)) ? "done" : "paused";
  } finally {
    publish();
  }
}

function recognitionErrorText(message: string): string {
  if (hasErrorCode(message, ErrorCodes.MODEL_NOT_LOADED)) return t("msg_model_not_loaded");
  return t("ocr_failed_detail", message);
}

const outputText = (item: QueueItem, text: string, engine: string) =>
  item.copyMode === "ocr_plaintext" && engine !== "local" ? toPlainText(text) : text;

async function copyRecognisedText(item: QueueItem, text: string, engine: string): Promise<void> {
  const captureId = item.captureId;
  const output = outputText(item, text, engine);
  const current = captureId !== null && hooks.isCurrent(captureId);
  const showsIt = queue.length <= 1 && isPreviewOf(item);
  if (!(current || showsIt) || output.trim() === "" || (captureId !== null && hooks.newerCaptureRunning(captureId))) return;
  hooks.journal(captureId, "copy_started", { copyMode: item.copyMode });
  try {
    const written = await writeClipboardText({ text: output, captureId });
    if (written === false) {
      hooks.journal(captureId, "copy_skipped", { outcome: "skipped" });
      return;
    }
    const message = t(item.copyMode === "ocr_markdown" ? "msg_auto_copied_markdown" : "msg_auto_copied_plaintext");
    toast({ kind: "success", key: "auto-copy", text: message, durationMs: 2000, visibleWindowOnly: true });
    const s = currentSettings();
    if (!item.resultNotice) notifyOperation(s.notify_ocr_done ? "ocr_done" : "image_saved", message, t("notification_send_failed"));
    hooks.journal(captureId, "copy_completed", { outcome: "success" });
  } catch (error) {
    hooks.journal(captureId, "copy_failed", { outcome: "error", errorKind: "copy_failed" });
    toast({ kind: "error", text: t("msg_copy_failed") });
    notifyError(t("msg_copy_failed"), t("notification_send_failed"));
    console.error("[clipboard] Copy failed:", error);
  }
}

/** Saves the image (when it has no asset yet) and its record, or the item's text as a new version. */
async function saveToHistory(item: QueueItem): Promise<boolean> {
  const pending = item.pendingSave!;
  try {
    await onHistoryChain(() => writeRecord(item, pending));
    item.pendingSave = undefined;
    item.lastSaveError = undefined;
    if (isPreviewOf(item)) updateWorkspace({ lastRecord: item.record ? { id: item.record.id, result: item.record.result, ocrStatus: item.record.ocrStatus, engine: item.record.engine } : null });
    return true;
  } catch (error) {
    item.lastSaveError = errorText(error);
    paused = true;
    publish();
    toast({
      kind: "error",
      key: "ocr-queue-preserve-failed",
      text: `${t("msg_ocr_queue_preserve_failed")} ${item.lastSaveError}`,
      durationMs: 0,
      action: { label: t("retry_save"), run: () => retryPreserved() },
    });
    return false;
  }
}

/** The retry of a paused queue: saves the kept items in their order, then goes on. */
export function retryPreserved(): void {
  if (!paused) return;
  paused = false;
  toast({ kind: "loading", key: "ocr-queue-preserve-failed", text: t("msg_ocr_queue_preserving"), durationMs: 2000 });
  publish();
  void reloadFailedHistory().then(() => drive());
}

/** Turns a write answer {upserted, removedIds} into the window's event; the lists re-read themselves. */
function applyWriteAnswer(answer: unknown): HistoryRecord | undefined {
  const upserted = (answer as { upserted?: unknown })?.upserted;
  const first = Array.isArray(upserted) ? upserted[0] : upserted;
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("tessmark:history-data-changed", { detail: answer }));
  return first && typeof first === "object" ? (first as HistoryRecord) : undefined;
}

async function ensureAsset(item: QueueItem): Promise<void> {
  if (item.assetFilePk !== undefined || !item.blob) return;
  hooks.journal(item.captureId, "asset_save_started");
  const headers: Record<string, string> = { "x-ocr-filename": `capture-${Date.now()}.png` };
  if (item.captureId) headers["x-capture-id"] = item.captureId;
  try {
    const saved = await saveOcrImageBinary(new Uint8Array(await item.blob.arrayBuffer()), { headers });
    item.path = saved.path;
    item.assetFilePk = saved.assetFilePk;
    hooks.journal(item.captureId, "asset_save_succeeded", { outcome: "success", assetFilePk: saved.assetFilePk });
  } catch (error) {
    hooks.journal(item.captureId, "asset_save_failed", { outcome: "error", errorKind: "asset_save_failed" });
    throw error;
  }
}

/** Creates the record when it does not exist yet; used by the capture flow for the first write. */
export async function createRecordFor(item: QueueItem, text: string, provenance: Provenance, ocrStatus?: OcrStatus): Promise<HistoryRecord> {
  let assetFailed = false;
  try {
    await ensureAsset(item);
  } catch (error) {
    assetFailed = true;
    if (!text) {
      hooks.journal(item.captureId, "history_create_failed", { outcome: "failed", errorKind: "asset_save_failed" });
      throw error;
    }
  }
  const timestamp = Date.now();
  const id = newRecordId();
  const record: HistoryRecord = {
    id,
    timestamp,
    result: text,
    promptName: provenance.promptName,
    promptText: provenance.promptText,
    engine: provenance.engine,
    model: provenance.model,
    versions: text ? [versionOf(text, provenance, timestamp, ocrStatus)] : [],
  };
  if (item.path && !assetFailed) record.imagePath = item.path;
  if (item.assetFilePk !== undefined && !assetFailed) record.imageAssetFilePk = item.assetFilePk;
  if (ocrStatus) record.ocrStatus = ocrStatus;
  hooks.journal(item.captureId, "history_create_started");
  try {
    const answer = await createHistoryRecord({ record, captureId: item.captureId });
    const saved = answer?.savedRecord ?? applyWriteAnswer(answer) ?? record;
    if (answer?.savedRecord) applyWriteAnswer(answer);
    item.record = saved;
    if (saved.id !== id) {
      // Without text yet, the version it becomes is known after the text is written.
      if (record.versions.length > 0) announceMerged(saved, record.versions[0].id);
      else item.merged = true;
    }
    hooks.journal(item.captureId, "history_create_completed", { outcome: assetFailed ? "degraded" : "success", recordId: saved.id });
    return saved;
  } catch (error) {
    hooks.journal(item.captureId, "history_create_failed", { outcome: "error", errorKind: "history_create_failed" });
    throw error;
  }
}

/**
 * The store found the same image in the history and kept the capture in that record instead of a
 * new one: the user is told, with the version the text became, so the old record is not mistaken
 * for a stale result.
 */
function announceMerged(saved: HistoryRecord, versionId: string | undefined): void {
  const at = versionId ? (saved.versions ?? []).findIndex((v) => v.id === versionId) : -1;
  const text = at >= 0 ? t("msg_capture_merged_version", at + 1) : t("msg_capture_merged_existing");
  toast({ kind: "info", key: `capture-merged:${saved.id}`, text, durationMs: 5000 });
}

function versionOf(text: string, provenance: Provenance, timestamp: number, ocrStatus?: OcrStatus): HistoryVersion {
  const version: HistoryVersion = {
    id: `${ocrStatus === "incomplete" ? "partial-ocr:" : ""}${newRecordId()}`,
    result: text,
    promptName: provenance.promptName,
    promptText: provenance.promptText,
    timestamp,
    engine: provenance.engine,
    model: provenance.model,
  };
  if (ocrStatus) version.ocrStatus = ocrStatus;
  return version;
}

async function writeRecord(item: QueueItem, pending: NonNullable<QueueItem["pendingSave"]>): Promise<void> {
  // Sync or clipboard collection made the record; the queue never makes a second one.
  if (!item.record && madeElsewhere(item)) return;
  if (historyWritesRefused()) throw new Error(t("msg_history_not_loaded"));
  if (!item.record) {
    await createRecordFor(item, pending.resultText, pending.provenance, pending.ocrStatus);
    return;
  }
  // A record that stays without text and status needs no second write.
  if (!pending.resultText && !pending.ocrStatus) return;
  const record = item.record;
  if (item.assetFilePk !== undefined && record.imageAssetFilePk !== undefined && record.imageAssetFilePk !== item.assetFilePk) return;
  const version = versionOf(pending.resultText, pending.provenance, Date.now(), pending.ocrStatus);
  const next: HistoryRecord = {
    ...record,
    result: pending.resultText,
    promptName: pending.provenance.promptName,
    promptText: pending.provenance.promptText,
    engine: pending.provenance.engine,
    model: pending.provenance.model,
    versions: [...record.versions.filter((v) => v.id !== version.id), version],
  };
  if (pending.ocrStatus === "incomplete" || pending.ocrStatus === "no_text") next.ocrStatus = pending.ocrStatus;
  else delete next.ocrStatus;
  try {
    const answer = await updateHistoryRecord({ record: next, moveToFront: false });
    item.record = applyWriteAnswer(answer) ?? next;
    if (item.merged) {
      item.merged = false;
      announceMerged(item.record, version.id);
    }
  } catch (error) {
    if (/不存在|not found/i.test(errorText(error))) {
      toast({ kind: "warning", text: t("msg_history_record_missing") });
      return;
    }
    throw error;
  }
}

/** Test seam: an empty queue as on a new page. */
export function resetQueueForTests(): void {
  queue.splice(0);
  running = null;
  waiting = false;
  paused = false;
  draining = false;
  queueHead = null;
  nextItemId = 1;
  recordCounter = 0;
  historyChain = Promise.resolve();
}

export const queueState = () => ({ depth: queue.length, running: running?.item.id ?? null, waiting, paused });
export { engineStatus };

// How content enters the history from the main window besides screenshots: the text-paste and
// path-reference shortcuts, text saved from the text pane, file references from drops, pastes and
// the file chooser, and what the user is told about each. One run at a time across text pastes
// and file references; every failure is shown.
import { useSyncExternalStore } from "react";
import { errorText } from "../../feedback/failureNotice";
import { translate, type MessageKey } from "../../i18n/catalogue";
import { notifyError, notifyOperation, toast, type NotificationEvent } from "../../feedback/toast";
import { recordingSession } from "../../recording-session";
import { enqueueOcr, newQueueItem, getHistoryRecord } from "../../recognition";
import { selectionErrorKey } from "./inputRules";
import { readTextSnippet, writeClipboardText } from "../../desktop/api";
import {
  enforceHistoryRetention,
  handlePathReferenceShortcut,
  handleTextPasteShortcut,
  importPathReferenceFiles,
  saveTextSnippet,
  type PathResult,
  type TextPasteResult,
} from "./api";
import { broadcastContentChange, mutateContentGroupCommand, queryContentGroupsCommand, type ContentReference } from "../../records";
import { listenerSet } from "../../state/listenerSet";
import { currentSettings } from "../../app-settings";
import { ErrorCodes, hasErrorCode } from "../../ipc";
import type { RecordKind } from "../../records";

const t = (key: MessageKey, ...args: unknown[]) => translate(currentSettings().language, key, ...args);

export interface PathFailure {
  path: string;
  error: string;
}

interface InputState {
  running: boolean;
  failures: PathFailure[];
  recordIds: string[];
  /** Paths saved but not copied: kept with a retry. */
  uncopied: string[] | null;
}

let state: InputState = { running: false, failures: [], recordIds: [], uncopied: null };
const listeners = listenerSet();
function publish(change: Partial<InputState>): void {
  state = { ...state, ...change };
  listeners.notify();
}
const subscribe = (l: () => void) => {
  return listeners.subscribe(l);
};
export function useInputState(): InputState {
  return useSyncExternalStore(subscribe, () => state, () => state);
}
export const inputBusy = () => state.running;

let nextEntry = 1;
const entryId = (kind: string) => `${kind}-${Date.now()}-${nextEntry++}`;

/** Lists and caches re-read their kinds. */
export function contentChanged(kinds: RecordKind[]): void {
  window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds } }));
  if (kinds.includes("ocr")) window.dispatchEvent(new CustomEvent("tessmark:history-data-changed", { detail: null }));
}

function succeed(text: string, event: NotificationEvent): void {
  toast({ kind: "success", key: "content-input", text });
  notifyOperation(event, text, t("notification_send_failed"));
}

function warn(text: string, event?: NotificationEvent): void {
  toast({ kind: "warning", key: "content-input", text, durationMs: 5000 });
  notifyError(text, t("notification_send_failed"), event);
}

async function enforceRetention(): Promise<void> {
  try {
    await enforceHistoryRetention();
  } catch (error) {
    // Retention runs again on the next save and at start; the saved record is not at stake.
    console.warn("history retention failed", errorText(error));
  }
}

async function copyPaths(paths: string[]): Promise<boolean> {
  try {
    await writeClipboardText({ text: paths.join("\n") });
    return true;
  } catch {
    return false;
  }
}

// Text-paste shortcut --------------------------------------------------------------------------

/** A pasted image that went to the image history is recognised when the settings ask for it. */
async function offerPastedImageToOcr(recordId: string): Promise<void> {
  const s = currentSettings();
  if (!s.text_paste_images_to_ocr || !s.ocr_enabled || !s.auto_ocr_on_paste) return;
  const record = await getHistoryRecord({ recordId });
  if (!record || record.result || record.ocrStatus || (record.versions?.length ?? 0) > 0 || !record.imagePath) return;
  enqueueOcr(newQueueItem({ path: record.imagePath, assetFilePk: record.imageAssetFilePk, captureId: null, copyMode: "none", forceOcr: false, skipOcr: false, origin: "paste", record }));
}

export async function runTextPasteShortcut(shortcutContext: unknown): Promise<void> {
  if (state.running) return;
  publish({ running: true });
  const entry = entryId("paste");
  const recording = recordingSession.beginInput(entry, "paste");
  try {
    let result: TextPasteResult;
    try {
      result = await handleTextPasteShortcut({ shortcutContext: shortcutContext ?? null });
    } catch (error) {
      recordingSession.cancelPending(entry);
      const message = errorText(error);
      const selection = selectionErrorKey(message);
      if (selection) return warn(t(selection as MessageKey), "text_saved");
      if (hasErrorCode(message, ErrorCodes.__PASTE_IMAGE_CUSTOM_LIMIT__)) return warn(t("text_paste_image_custom_limit"), "text_saved");
      if (hasErrorCode(message, ErrorCodes.__PASTE_IMAGE_SYSTEM_LIMIT__)) return warn(t("text_paste_image_system_limit"), "text_saved");
      if (hasErrorCode(message, ErrorCodes.__OVER_SIZE__)) return warn(t("text_paste_too_large"), "text_saved");
      toast({ kind: "error", key: "content-input", text: t("text_paste_save_failed", message) });
      return;
    }
    if (result.kind === "empty") {
      recordingSession.cancelPending(entry);
      warn(t("text_paste_empty"), "text_saved");
      return;
    }
    const toOcr = result.history_kind === "ocr";
    contentChanged([toOcr ? "ocr" : "paste"]);
    const paths = result.all_paths ?? (result.primary_path ? [result.primary_path] : []);
    if (recording) {
      try {
        const text = result.kind === "text" && result.primary_path ? String(await readTextSnippet({ path: result.primary_path })) : paths.join("\n");
        recordingSession.complete(entry, text, result.kind === "text" ? "text" : "path");
      } catch {
        recordingSession.cancelPending(entry);
        warn(t("recording_content_failed"));
        return;
      }
    }
    void enforceRetention();
    if (toOcr && result.ocr_record_id) void offerPastedImageToOcr(result.ocr_record_id).catch((e) => console.warn("pasted image OCR", errorText(e)));
    let copied = false;
    if (!recording && currentSettings().text_paste_copy_mode === "path" && paths.length > 0) {
      copied = await copyPaths(paths);
      if (!copied) warn(t("text_paste_saved_copy_failed"));
    }
    const kind = toOcr ? "ocr_image" : result.kind;
    let text: string;
    if (recording) text = t("recording_added");
    else if (result.reused) text = toOcr ? t("text_paste_reused_image") : t("text_paste_reused");
    else text = t(`text_paste_${copied ? "done" : "kept"}_${kind}` as MessageKey, result.count ?? paths.length);
    succeed(text, toOcr ? "image_saved" : "text_saved");
  } finally {
    recordingSession.finishInput(entry);
    publish({ running: false });
  }
}

// File references --------------------------------------------------------------------------------

export type PathSource = { paths: string[] } | { shortcutContext: unknown };

export async function runPathReference(source: PathSource, options: { continuing?: boolean } = {}): Promise<boolean> {
  if (state.running) return false;
  publish({ running: true, ...(options.continuing ? {} : { failures: [], recordIds: [], uncopied: null }) });
  const entry = entryId("path");
  const recording = recordingSession.beginInput(entry, "path_reference");
  try {
    let result: PathResult;
    try {
      result =
        "paths" in source
          ? await importPathReferenceFiles({ paths: source.paths })
          : await handlePathReferenceShortcut({ shortcutContext: source.shortcutContext ?? null });
    } catch (error) {
      recordingSession.cancelPending(entry);
      const message = errorText(error);
      const selection = selectionErrorKey(message);
      if (selection) warn(t(selection as MessageKey), "file_referenced");
      else if (hasErrorCode(message, ErrorCodes.__OVER_SIZE__)) warn(t("path_ref_too_large"), "file_referenced");
      else if (hasErrorCode(message, ErrorCodes.path_drop_limit)) warn(t("path_drop_limit"), "file_referenced");
      else toast({ kind: "error", key: "content-input", text: t("path_ref_failed", message) });
      return false;
    }
    const paths = result.paths ?? [];
    const failures = result.failed ?? [];
    const recordIds = result.record_ids ?? [];
    publish({ failures: [...(options.continuing ? state.failures : []), ...failures], recordIds: [...state.recordIds, ...recordIds] });
    if (paths.length === 0) {
      recordingSession.cancelPending(entry);
      if (failures.length === 0) warn(t("path_ref_nothing_copied"));
      return false;
    }
    contentChanged(["path_ref"]);
    let copied = false;
    if (recording) {
      recordingSession.complete(entry, paths.join("\n"), "path");
    } else {
      copied = await copyPaths(paths);
      if (!copied) {
        publish({ uncopied: paths });
        warn(t("path_ref_saved_copy_failed"));
      }
    }
    const text = recording ? t("recording_added") : result.reused ? t("text_paste_reused") : copied ? t("path_ref_done", paths.length) : t("path_ref_saved", paths.length);
    succeed(text, "file_referenced");
    void enforceRetention();
    await groupImported(recordIds.map((id) => ({ kind: "path_ref", id })));
    return true;
  } finally {
    recordingSession.finishInput(entry);
    publish({ running: false });
  }
}

export async function retryPathCopy(): Promise<void> {
  const paths = state.uncopied;
  if (!paths) return;
  if (await copyPaths(paths)) {
    publish({ uncopied: null });
    toast({ kind: "success", text: t("msg_copied_file_path") });
  } else warn(t("path_ref_saved_copy_failed"));
}

/** The records stay; only the offer to copy their paths again is closed. */
export function dismissPathCopy(): void {
  publish({ uncopied: null });
}

export function clearPathFailures(): void {
  publish({ failures: [] });
}

// Saving typed text ------------------------------------------------------------------------------

/** Saves the draft as pasted text; true when saved. */
export async function saveDraftText(content: string): Promise<boolean> {
  if (state.running || !content.trim()) return false;
  publish({ running: true });
  const entry = entryId("paste");
  const recording = recordingSession.beginInput(entry, "paste");
  try {
    let path: string;
    try {
      path = String(await saveTextSnippet({ content }));
    } catch (error) {
      recordingSession.cancelPending(entry);
      toast({ kind: "error", key: "content-input", text: t("text_paste_save_failed", errorText(error)) });
      return false;
    }
    contentChanged(["paste"]);
    void enforceRetention();
    if (recording) {
      recordingSession.complete(entry, content, "text");
      succeed(t("recording_added"), "text_saved");
      return true;
    }
    if (currentSettings().text_paste_copy_mode === "path") {
      if (await copyPaths([path])) {
        succeed(t("text_paste_done_text"), "text_saved");
        return true;
      }
      warn(t("text_paste_saved_copy_failed"));
      return true;
    }
    succeed(t("text_paste_draft_saved"), "text_saved");
    return true;
  } finally {
    recordingSession.finishInput(entry);
    publish({ running: false });
  }
}

// Import grouping --------------------------------------------------------------------------------

/** The group made by the last import operation, remembered across its retries. */
let importGroup: { id: string; name: string } | null = null;

/** Puts freshly saved records of one operation into one group when at least two are new. */
export async function groupImported(references: ContentReference[]): Promise<void> {
  const distinct = references.filter((r, i) => references.findIndex((o) => o.kind === r.kind && o.id === r.id) === i);
  if (distinct.length < 2) return;
  try {
    const groups = await queryContentGroupsCommand();
    if (!Array.isArray(groups)) throw new Error("content_group_load_failed");
    const grouped = new Set(groups.flatMap((g) => g.members.map((m) => `${m.kind}:${m.id}`)));
    const loose = distinct.filter((r) => !grouped.has(`${r.kind}:${r.id}`));
    const kept = distinct.length - loose.length;
    const own = importGroup ? groups.find((g) => g.id === importGroup!.id) : undefined;
    if (loose.length > 0 && own) {
      await mutateContentGroupCommand({ mutation: { action: "add", groupId: own.id, revision: own.revision, members: loose } });
    } else if (loose.length >= 2) {
      const name = new Date().toLocaleString();
      const answer = await mutateContentGroupCommand({ mutation: { action: "create", name, members: loose } });
      importGroup = answer?.groupId ? { id: answer.groupId, name } : null;
    }
    // The kind lists may have re-read the new records before they were grouped: they number a
    // group's members as one, so they read again.
    if (loose.length > 0) broadcastContentChange(loose);
    const texts: string[] = [];
    const groupName = own?.name ?? importGroup?.name;
    if (loose.length > 0 && groupName) texts.push(t("import_group_done", loose.length, groupName));
    if (kept > 0) texts.push(t("import_group_preserved", kept));
    if (texts.length) toast({ kind: "info", key: "import-group", text: texts.join(" ") });
  } catch {
    toast({ kind: "warning", key: "import-group", text: t("import_group_failed"), durationMs: 0, action: { label: t("retry"), run: () => void groupImported(references) } });
  }
}

/** Test seam. */
export function resetInputFlowsForTests(): void {
  state = { running: false, failures: [], recordIds: [], uncopied: null };
  importGroup = null;
}

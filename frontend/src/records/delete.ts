// Deleting records, with their files when asked, the report of such a delete, and the text a
// view shows for a failed record action.
import { command, ErrorCodes } from "../ipc";
import type { Translator } from "../i18n/catalogue";
import { shownErrorText } from "../feedback/failureNotice";
import { changeTargets, kindName, type ContentItem, type RecordKindName } from "./reference";
import { isCancellation, notify, notifyWithLink } from "./feedback";
import { broadcastContentChange, openFileCleanup } from "./reads";
import { type AiReview, reviewedWrite } from "./reviewedWrite";

// Deletes: the reviewed ones carry the approval, a deferred delete sends none.
export const deleteHistoryRecords = command<{ ids: string[] } & Partial<AiReview>, unknown>("delete_history_records");
export const deletePasteSnippet = command<{ path?: string } & Partial<AiReview>, unknown>("delete_paste_snippet");
export const deletePathReference = command<{ id: string; deleteBackup: boolean } & Partial<AiReview>, unknown>("delete_path_reference");
export const deleteRecordsWithFiles = command<{ kind: RecordKindName; ids: string[] }, DeleteWithFilesAnswer | null>(
  "delete_records_with_files",
);

// ---- delete ----

export interface DeleteWithFilesAnswer {
  removedIds?: string[];
  deletedFiles?: number | string[];
  keptFiles?: number | string[];
  fileErrors?: string[];
  /** Each file error's code (ASSET_FILE_IDENTITY_CHANGED or null), beside its text. */
  fileErrorCodes?: (string | null)[];
}

const countOf = (value: unknown) => (Array.isArray(value) ? value.length : typeof value === "number" ? value : 0);

/** The report of a delete with files: the text and whether it is a warning. */
export function deleteReport(answer: DeleteWithFilesAnswer, t: Translator): { text: string; warning: boolean } {
  const removed = Array.isArray(answer.removedIds) ? answer.removedIds.length : 0;
  const errors = Array.isArray(answer.fileErrors) ? answer.fileErrors : [];
  const codes = Array.isArray(answer.fileErrorCodes) ? answer.fileErrorCodes : [];
  if (errors.length > 0) {
    const changed = errors.every((_, i) => codes[i] === ErrorCodes.ASSET_FILE_IDENTITY_CHANGED);
    return { text: t(changed ? "history_delete_files_changed" : "history_delete_files_partial", removed), warning: true };
  }
  const deleted = countOf(answer.deletedFiles);
  const kept = countOf(answer.keptFiles);
  if (kept > 0) return { text: t("history_delete_files_kept", removed, deleted, kept), warning: false };
  return { text: t("history_delete_files_done", removed, deleted), warning: false };
}

/** Shows the report of a delete with files; file problems offer the file cleanup. */
export function showDeleteReport(answer: DeleteWithFilesAnswer, t: Translator): void {
  const report = deleteReport(answer, t);
  if (report.warning) {
    notifyWithLink("warning", report.text, t("history_delete_open_cleanup"), openFileCleanup, { key: "content-delete-files", durationMs: 8000 });
  } else notify("success", report.text);
}

export type PreDeleteHook = (ids: string[]) => Promise<{ release: () => void } | null>;

/** Deletes one record, with its files when asked; returns false when the hook refused. */
export async function deleteRecord(item: ContentItem, withFiles: boolean, t: Translator, preDelete?: PreDeleteHook): Promise<boolean> {
  const { reference } = item;
  let hold: { release: () => void } | null = null;
  if (reference.kind === "ocr" && preDelete) {
    hold = await preDelete([reference.id]);
    if (!hold) return false;
  }
  try {
    if (withFiles) {
      const answer =
        (await deleteRecordsWithFiles({
          kind: kindName(reference.kind),
          ids: [reference.id],
        })) ?? {};
      showDeleteReport(answer, t);
    } else {
      const targets = changeTargets([reference], ["record"]);
      if (reference.kind === "ocr") await reviewedWrite(deleteHistoryRecords, { ids: [reference.id] }, targets, t);
      else if (reference.kind === "paste") await reviewedWrite(deletePasteSnippet, { path: item.record.path }, targets, t);
      else await reviewedWrite(deletePathReference, { id: reference.id, deleteBackup: false }, targets, t);
    }
    broadcastContentChange([reference]);
    return true;
  } finally {
    hold?.release();
  }
}

/** The text a view shows for a failed action; nothing for a cancelled AI review. */
export function actionFailureText(error: unknown, t: Translator): string | null {
  if (isCancellation(error)) return null;
  return t("content_operation_failed_detail", shownErrorText(t, error));
}

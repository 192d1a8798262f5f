// Deleting records from the per-kind lists: one request with their files when the kind's setting
// says so, else image records in one soft delete and pasted items and file references one by one.
// Records already being deleted are refused; a partial failure names how many went and stayed.
import { errorText } from "../../feedback/failureNotice";
import type { MessageKey } from "../../i18n/catalogue";
import { undoHistoryDelete } from "./api";
import { type DeleteWithFilesAnswer, type RecordKind, deleteHistoryRecords, kindName, deletePasteSnippet, deletePathReference, deleteRecordsWithFiles } from "../../records";

export interface Deletable {
  id: string;
  path?: string;
}

export interface DeletionOutcome {
  removedIds: string[];
  failedIds: string[];
  firstError: string | null;
  /** What a delete with files did to the files (the answer as given), else absent. */
  files?: DeleteWithFilesAnswer;
  /** The soft delete of image records can be taken back with this token. */
  undoToken?: string;
}

const inFlight = new Set<string>();

export class DeletionBusyError extends Error {}


function removedOf(answer: unknown): string[] {
  const ids = (answer as { removedIds?: unknown } | null)?.removedIds;
  return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === "string") : [];
}

export async function deleteRecords(kind: RecordKind, records: Deletable[], withFiles: boolean): Promise<DeletionOutcome> {
  if (records.some((r) => inFlight.has(`${kind}:${r.id}`))) throw new DeletionBusyError();
  for (const r of records) inFlight.add(`${kind}:${r.id}`);
  const ids = records.map((r) => r.id);
  try {
    if (withFiles || kind === "ocr") {
      try {
        const answer = withFiles
          ? await deleteRecordsWithFiles({ kind: kindName(kind), ids })
          : await deleteHistoryRecords({ ids });
        const removed = removedOf(answer);
        const failed = ids.filter((id) => !removed.includes(id));
        const reported = (answer as { error?: unknown } | null)?.error;
        const outcome: DeletionOutcome = { removedIds: removed, failedIds: failed, firstError: failed.length > 0 ? (typeof reported === "string" ? reported : null) : null };
        if (withFiles) outcome.files = (answer && typeof answer === "object" ? answer : {}) as DeleteWithFilesAnswer;
        const token = (answer as { undoToken?: unknown } | null)?.undoToken;
        if (!withFiles && typeof token === "string" && token !== "") outcome.undoToken = token;
        return outcome;
      } catch (error) {
        return { removedIds: [], failedIds: ids, firstError: errorText(error) };
      }
    }
    const out: DeletionOutcome = { removedIds: [], failedIds: [], firstError: null };
    for (const record of records) {
      try {
        if (kind === "paste") await deletePasteSnippet({ path: record.path ?? "" });
        else await deletePathReference({ id: record.id, deleteBackup: false });
        out.removedIds.push(record.id);
      } catch (error) {
        out.failedIds.push(record.id);
        out.firstError ??= errorText(error);
      }
    }
    return out;
  } finally {
    for (const r of records) inFlight.delete(`${kind}:${r.id}`);
  }
}

/** The message of a finished deletion (key, its arguments and the first error after it), or null
 * for a full success whose files went too (the caller reports that). */
export function deletionMessage(outcome: DeletionOutcome, filesDeleted: boolean): { kind: "error" | "success"; key: MessageKey; args: unknown[]; detail: string } | null {
  const deleted = outcome.removedIds.length;
  const left = outcome.failedIds.length;
  const detail = outcome.firstError ?? "";
  if (left > 0) {
    return deleted > 0
      ? { kind: "error", key: "history_delete_partial", args: [deleted, left], detail }
      : { kind: "error", key: "history_delete_none_deleted", args: [], detail };
  }
  if (filesDeleted) return null;
  return { kind: "success", key: "history_deleted_n", args: [deleted], detail: "" };
}

/**
 * Brings soft-deleted image records back; the lists put the answer's records in place. The
 * groups left them at the delete, so `groupsMayChange` has the group list read them again.
 */
export async function undoDeletion(undoToken: string): Promise<void> {
  const answer = await undoHistoryDelete({ undoToken });
  const detail = { ...(answer ?? { upserted: [], removedIds: [] }), groupsMayChange: true };
  window.dispatchEvent(new CustomEvent("tessmark:history-data-changed", { detail }));
}

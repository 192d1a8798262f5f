// The result tab's commands: deleting a stored version of a record (recognition and the engines
// are the shared recognition/ layer's).
import { command } from "../../ipc";
import type { ImageHistoryItem } from "../../record-lists";

/** Answers the record without that version. */
export const deleteHistoryVersion = command<{ recordId: string; versionId: string }, ImageHistoryItem | null>("delete_history_version");

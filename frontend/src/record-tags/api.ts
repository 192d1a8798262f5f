// The tag commands: the catalogue, the tags of records, their reviewed writes, and the tags
// a list scope offers as filters. Answers are checked where they are read (tagRules.ts).
import { command, type CommandCall } from "../ipc";
import type { Tag } from "./tagRules";
import { getRecordNoteCommand, type AiReview, type RecordKind } from "../records";

export const listTags = command<void, Tag[]>("list_tags");
export const createTagCommand = command<{ name: string }, Tag>("create_tag");
export const renameTagCommand = command<{ tagId: string; expectedRowVersion: number; name: string }, Tag>("rename_tag");
export const deleteTagCommand = command<{ tagId: string; expectedRowVersion: number }, null>("delete_tag");

/** Each record's tag ids by record id. */
export const getRecordsTagIds = command<{ kind: RecordKind; recordIds: string[] }, Record<string, string[]> | null>("get_records_tag_ids");
/** Answers the record's tag ids as stored. */
export const setRecordTagsCommand = command<{ kind: RecordKind; recordId: string; tagIds: string[] } & AiReview, string[]>("set_record_tags");
export const mutateRecordsTagsCommand = command<
  { kind: RecordKind; recordIds: string[]; tagIds: string[]; action: "add" | "remove" } & AiReview,
  Array<{ id: string; tagIds: string[] }>
>("mutate_records_tags");

export const getAvailableFilterTags = command<{ kind: RecordKind; scope: string }, string[]>("get_available_filter_tags");
/** Whether a referenced file changed since it was referenced. */
export const checkPathReferenceModified = command<{ id: string }, boolean>("check_path_reference_modified");
/** Per tag id, how many records of each kind carry it. */
export const getTagUsageSummary = command<void, Record<string, { ocr: number; paste: number; path_ref: number }> | null>("get_tag_usage_summary");

/** A record's note as stored; only its text is read here. */
export const getRecordNoteText = getRecordNoteCommand as CommandCall<{ kind: RecordKind; recordId: string }, { content?: unknown } | null>;

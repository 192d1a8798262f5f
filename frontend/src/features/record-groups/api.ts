// The pins and groups commands: the pin lists of each kind and scope, unpinning with its undo,
// the content groups and the groups of one kind. Pin lists answer every pin of the kind in the scope
// afterwards; the readers in pins.ts check them.
import { command } from "../../ipc";
import type { AiReview, ContentGroupInfo, GroupMutation } from "../content-browser";
import type { KindGroup } from "./kindGroups";
import type { PinEntry, PinScope, RecordKind } from "./pins";

interface PinList {
  kind: RecordKind;
  scope: PinScope;
}
/** A change of several pins: the pins after it and what the undo and the archive notice need. */
export interface PinChange {
  pins?: PinEntry[];
  recordIds?: string[];
  previousPins?: PinEntry[];
  undoToken?: string | null;
  archivedCount?: number;
}

export const queryRecordPinsCommand = command<PinList, PinEntry[]>("query_record_pins");
export const setRecordPinCommand = command<PinList & { recordId: string; pinned: boolean }, PinEntry[]>("set_record_pin");
export const reorderRecordPinsCommand = command<PinList & { recordIds: string[] }, PinEntry[]>("reorder_record_pins");
/** History unpins go through the retention rule and may archive; the answer carries the undo token. */
export const unpinHistoryRecords = command<{ kind: RecordKind; recordIds: string[]; groupId?: string }, PinChange | null>(
  "unpin_history_records",
);
export const undoHistoryUnpin = command<{ undoToken: string }, null>("undo_history_unpin");
export const setRecordGroupPin = command<PinList & { groupId: string; expectedRecordIds: string[]; pinned: boolean }, PinChange | null>(
  "set_record_group_pin",
);
export const setRecordSelectionPins = command<PinList & { recordIds: string[]; pinned: boolean }, PinChange | null>(
  "set_record_selection_pins",
);

// Per-kind groups; readKindGroups checks each group of an answer.
export interface KindGroupsChange {
  groups?: KindGroup[];
  deferredImageCount?: number | null;
}
export const queryImageGroups = command<void, KindGroup[]>("query_image_groups");
export const queryRecordGroups = command<{ kind: RecordKind }, KindGroup[]>("query_record_groups");
export const mutateImageGroup = command<{ mutation: unknown } & AiReview, KindGroupsChange | null>("mutate_image_group");
export const mutateRecordGroup = command<{ kind: RecordKind; mutation: unknown } & AiReview, KindGroupsChange | null>("mutate_record_group");

// A content group mutation answers the groups after it and, for a new group, its id; the
// reviewed ones carry the approval (reviewedWrite), an import's grouping sends none.
export interface ContentGroupChange {
  groups?: ContentGroupInfo[];
  groupId?: string | null;
}
export const queryContentGroupsCommand = command<void, ContentGroupInfo[]>("query_content_groups");
export const mutateContentGroupCommand = command<{ mutation: GroupMutation } & Partial<AiReview>, ContentGroupChange | null>("mutate_content_group");

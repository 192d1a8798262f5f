// The commands of the groups of one kind; the pins and content groups are the records layer's.
import { command } from "../ipc";
import type { AiReview, RecordKind } from "../records";
import type { KindGroup } from "./kindGroups";

// Per-kind groups; readKindGroups checks each group of an answer.
export interface KindGroupsChange {
  groups?: KindGroup[];
  deferredImageCount?: number | null;
}
export const queryImageGroups = command<void, KindGroup[]>("query_image_groups");
export const queryRecordGroups = command<{ kind: RecordKind }, KindGroup[]>("query_record_groups");
export const mutateImageGroup = command<{ mutation: unknown } & AiReview, KindGroupsChange | null>("mutate_image_group");
export const mutateRecordGroup = command<{ kind: RecordKind; mutation: unknown } & AiReview, KindGroupsChange | null>("mutate_record_group");

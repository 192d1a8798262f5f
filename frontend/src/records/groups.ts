// The content group commands: the groups across kinds and their mutations.
import { command } from "../ipc";
import type { ContentGroupInfo } from "./reads";
import type { AiReview } from "./reviewedWrite";
import type { GroupMutation } from "./groupChanges";

// A content group mutation answers the groups after it and, for a new group, its id; the
// reviewed ones carry the approval (reviewedWrite), an import's grouping sends none.
export interface ContentGroupChange {
  groups?: ContentGroupInfo[];
  groupId?: string | null;
}
export const queryContentGroupsCommand = command<void, ContentGroupInfo[]>("query_content_groups");
export const mutateContentGroupCommand = command<{ mutation: GroupMutation } & Partial<AiReview>, ContentGroupChange | null>("mutate_content_group");

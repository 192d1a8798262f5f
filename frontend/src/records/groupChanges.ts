// Mutations of content groups (create, add, remove, rename, dissolve, reorder, favourite, tags)
// as reviewed writes.
import type { Translator } from "../i18n/catalogue";
import { changeTargets, type ChangeTarget, type ContentReference } from "./reference";
import { mutateContentGroupCommand, type ContentGroupChange } from "./groups";
import { broadcastContentChange } from "./reads";
import { reviewedWrite } from "./reviewedWrite";

// ---- groups ----

export type GroupMutation =
  | { action: "create"; name: string; members: ContentReference[] }
  | { action: "add"; groupId: string; revision: string; members: ContentReference[] }
  | { action: "remove"; groupId: string; revision: string; member: ContentReference }
  | { action: "rename"; groupId: string; revision: string; name: string }
  | { action: "dissolve"; groupId: string; revision: string }
  | { action: "reorder"; groupId: string; revision: string; members: ContentReference[] }
  | { action: "favorite"; groupId: string; favorite: boolean; revision?: string }
  | { action: "tags"; groupId: string; revision?: string; expectedRecordIds: ContentReference[]; addTagIds: string[]; removeTagIds: string[] };

/** The records a mutation touches and the targets of its AI-change check. */
export function groupMutationTargets(mutation: GroupMutation, group: { members: ContentReference[] } | null): ChangeTarget[] {
  const touched =
    mutation.action === "create"
      ? mutation.members
      : mutation.action === "add"
        ? [...(group?.members ?? []), ...mutation.members]
        : (group?.members ?? []);
  if (mutation.action === "favorite") return changeTargets(touched, ["favorite"], { favorite: mutation.favorite });
  if (mutation.action === "tags") return changeTargets(touched, ["tags"], { tagIds: [...mutation.addTagIds, ...mutation.removeTagIds] });
  return changeTargets(touched, ["group"]);
}

export async function mutateContentGroup(
  mutation: GroupMutation,
  group: { members: ContentReference[] } | null,
  t: Translator,
): Promise<ContentGroupChange | null> {
  const targets = groupMutationTargets(mutation, group);
  const answer = await reviewedWrite(mutateContentGroupCommand, { mutation }, targets, t);
  const touched = targets.flatMap((target) => target.recordIds.map((id) => ({ kind: target.kind, id })));
  broadcastContentChange(touched.length > 0 ? touched : null);
  return answer;
}

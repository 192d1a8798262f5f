// The cross-kind group draft: members chosen across the three kinds for a new group or for an
// existing one, the kind being browsed, and the review of the chosen members. One per window.
import { useSyncExternalStore } from "react";
import type { Translator } from "../i18n/catalogue";
import { contentGroupsState, groupOfReference, loadContentGroups, mutateContentGroup, type ContentGroup } from "./contentGroups";
import { MAX_GROUP_MEMBERS, defaultGroupName } from "./groupRules";
import { referenceKey, sameReference, type ContentReference, type RecordKind, isCancellation, getContentRecordsCommand } from "../records";
import { listenerSet } from "../state/listenerSet";

export type BrowseKind = RecordKind | "all";

export interface GroupDraft {
  open: boolean;
  /** The group the members are added to; null creates a group. */
  targetGroupId: string | null;
  members: ContentReference[];
  browseKind: BrowseKind;
  reviewing: boolean;
  committing: boolean;
}

const CLOSED: GroupDraft = { open: false, targetGroupId: null, members: [], browseKind: "all", reviewing: false, committing: false };
let draft: GroupDraft = CLOSED;
const listeners = listenerSet();

function publish(next: GroupDraft): void {
  draft = next;
  listeners.notify();
}

export function groupDraft(): GroupDraft {
  return draft;
}

export function subscribeGroupDraft(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

export function useGroupDraft(): GroupDraft {
  return useSyncExternalStore(subscribeGroupDraft, groupDraft);
}

export function startGroupDraft(options: { targetGroupId?: string | null; members?: ContentReference[]; browseKind?: BrowseKind } = {}): void {
  publish({ ...CLOSED, open: true, targetGroupId: options.targetGroupId ?? null, members: dedupeReferences(options.members ?? []), browseKind: options.browseKind ?? "all" });
}

export function cancelGroupDraft(): void {
  if (!draft.committing) publish(CLOSED);
}

export function toggleDraftMember(reference: ContentReference): void {
  if (!draft.open || draft.committing) return;
  const has = draft.members.some((m) => sameReference(m, reference));
  publish({ ...draft, members: has ? draft.members.filter((m) => !sameReference(m, reference)) : [...draft.members, reference] });
}

export function isDraftMember(reference: ContentReference): boolean {
  return draft.members.some((m) => sameReference(m, reference));
}

export function setDraftBrowseKind(kind: BrowseKind): void {
  if (draft.open) publish({ ...draft, browseKind: kind, reviewing: false });
}

export function setDraftReviewing(reviewing: boolean): void {
  if (draft.open) publish({ ...draft, reviewing });
}

/** Keeps only these members (the review found the others gone). */
export function pruneDraftMembers(existing: readonly ContentReference[]): void {
  const keep = new Set(existing.map(referenceKey));
  publish({ ...draft, members: draft.members.filter((m) => keep.has(referenceKey(m))) });
}

function dedupeReferences(list: readonly ContentReference[]): ContentReference[] {
  const seen = new Set<string>();
  return list.filter((r) => {
    const key = referenceKey(r);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export const draftKindCount = (members: readonly ContentReference[], kind: RecordKind) => members.filter((m) => m.kind === kind).length;

/** 1 when adding to a group, 2 when creating one. */
export const draftMinimum = (d: Pick<GroupDraft, "targetGroupId">) => (d.targetGroupId ? 1 : 2);

export type DraftProblem =
  | { kind: "groups_failed" }
  | { kind: "target_missing" }
  | { kind: "grouped" }
  | { kind: "limit"; room: number }
  | null;

/** What blocks the commit, in the order the bar shows it. */
export function draftProblem(d: GroupDraft, groups: { loaded: boolean; error: string | null; groups: readonly ContentGroup[] }): DraftProblem {
  if (groups.error && !groups.loaded) return { kind: "groups_failed" };
  if (!groups.loaded) return null;
  const target = d.targetGroupId ? groups.groups.find((g) => g.id === d.targetGroupId) : null;
  if (d.targetGroupId && !target) return { kind: "target_missing" };
  if (d.members.some((m) => groupOfReference(groups.groups, m))) return { kind: "grouped" };
  const room = MAX_GROUP_MEMBERS - (target?.members.length ?? 0);
  if (d.members.length > room) return { kind: "limit", room };
  return null;
}

export function canCommitDraft(d: GroupDraft, groups: { loaded: boolean; error: string | null; groups: readonly ContentGroup[] }): boolean {
  return d.open && !d.committing && groups.loaded && d.members.length >= draftMinimum(d) && draftProblem(d, groups) === null;
}

export type CommitOutcome =
  | { status: "done"; groupId: string | null; created: boolean }
  | { status: "pruned" }
  | { status: "grouped" }
  | { status: "cancelled" }
  | { status: "failed"; error: unknown };

/**
 * Commits the draft: the members are read again first; missing ones leave the draft and nothing
 * is written; a member that joined a group meanwhile refreshes the groups; otherwise the group
 * is created or extended. Success ends the draft.
 */
export async function commitGroupDraft(t: Translator): Promise<CommitOutcome> {
  const current = draft;
  if (!current.open || current.committing) return { status: "cancelled" };
  publish({ ...current, committing: true });
  const finish = (outcome: CommitOutcome) => {
    if (outcome.status === "done") publish(CLOSED);
    else publish({ ...draft, committing: false });
    return outcome;
  };
  try {
    const answer = await getContentRecordsCommand({ references: current.members, summary: true });
    if (!Array.isArray(answer)) return finish({ status: "failed", error: new Error("content_record_unavailable") });
    const found = answer
      .map((item) => (item as { reference?: ContentReference } | null)?.reference)
      .filter((r): r is ContentReference => !!r && typeof r.id === "string");
    if (found.length < current.members.length) {
      pruneDraftMembers(found);
      return finish({ status: "pruned" });
    }
    await loadContentGroups();
    const groups = contentGroupsState();
    if (current.members.some((m) => groupOfReference(groups.groups, m))) return finish({ status: "grouped" });
    if (current.targetGroupId) {
      const target = groups.groups.find((g) => g.id === current.targetGroupId);
      if (!target) return finish({ status: "failed", error: new Error("image_group_not_found") });
      await mutateContentGroup({ action: "add", groupId: target.id, revision: target.revision, members: current.members }, t);
      return finish({ status: "done", groupId: target.id, created: false });
    }
    const name = defaultGroupName(groups.groups.map((g) => g.name), t);
    const result = await mutateContentGroup({ action: "create", name, members: current.members }, t);
    return finish({ status: "done", groupId: result.groupId, created: true });
  } catch (error) {
    return finish(isCancellation(error) ? { status: "cancelled" } : { status: "failed", error });
  }
}

/** Test seam. */
export function resetGroupDraftForTests(): void {
  draft = CLOSED;
}

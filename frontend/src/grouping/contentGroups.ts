// The combined browser's content groups: one store per window, one load at a time, reloaded on
// the events that may change groups while any view listens. The list is large at scale, so an
// event that says the groups stayed (records saved, promoted or tagged) or names only records
// outside every group reads nothing.
import { useEffect, useSyncExternalStore } from "react";
import type { Translator } from "../i18n/catalogue";
import { mutateContentGroup as sendGroupMutation, type GroupMutation, type ContentGroupInfo, type ContentReference, queryContentGroupsCommand } from "../records";
import { sameData } from "../record-lists/listRules";
import { listenerSet } from "../state/listenerSet";

export interface ContentGroup extends ContentGroupInfo {
  legacyKind?: string | null;
  legacyId?: string | null;
}

export interface ContentGroupsState {
  groups: ContentGroup[];
  loading: boolean;
  loaded: boolean;
  error: string | null;
}

const isReference = (r: unknown): r is ContentReference =>
  !!r && ["ocr", "paste", "path_ref"].includes((r as ContentReference).kind) && typeof (r as ContentReference).id === "string";

/** The groups answer, checked. */
export function readContentGroups(answer: unknown): ContentGroup[] {
  const list = Array.isArray(answer) ? answer : (answer as { groups?: unknown } | null)?.groups;
  if (!Array.isArray(list)) throw new Error("image_group_load_failed");
  return list.map((g) => {
    if (!g || typeof g.id !== "string" || typeof g.name !== "string" || !Array.isArray(g.members) || !g.members.every(isReference)) {
      throw new Error("image_group_load_failed");
    }
    return {
      id: g.id,
      name: g.name,
      revision: typeof g.revision === "string" ? g.revision : String(g.revision ?? ""),
      members: g.members.map((m: ContentReference) => ({ kind: m.kind, id: m.id })),
      favoriteCount: Number(g.favoriteCount) || 0,
      createdAtMs: typeof g.createdAtMs === "number" ? g.createdAtMs : null,
      legacyKind: g.legacyKind ?? null,
      legacyId: g.legacyId ?? null,
    };
  });
}

let state: ContentGroupsState = { groups: [], loading: false, loaded: false, error: null };
let stale = true;
let invalidations = 0;
let inflight: Promise<void> | null = null;
// The store follows the reload events only while someone listens.
const listeners = listenerSet({
  first: () => {
    if (typeof window === "undefined") return;
    for (const name of RELOAD_EVENTS) window.addEventListener(name, onChange);
    window.addEventListener("tessmark:record-pins-changed", onPins);
  },
  last: () => {
    if (typeof window === "undefined") return;
    for (const name of RELOAD_EVENTS) window.removeEventListener(name, onChange);
    window.removeEventListener("tessmark:record-pins-changed", onPins);
    // The pending load's answer is no longer wanted.
    invalidations += 1;
    stale = true;
  },
});

function publish(patch: Partial<ContentGroupsState>): void {
  state = { ...state, ...patch };
  listeners.notify();
}

export function contentGroupsState(): ContentGroupsState {
  return state;
}

/** Loads the groups; a second request joins the running one; an answer older than an invalidation is dropped. */
export function loadContentGroups(): Promise<void> {
  if (inflight) return inflight;
  const seen = invalidations;
  publish({ loading: true });
  inflight = (async () => {
    try {
      const answer = readContentGroups(await queryContentGroupsCommand());
      if (seen === invalidations) {
        stale = false;
        // An unchanged answer keeps the list, so the views' memos and cards stay as they are.
        const groups = sameData(state.groups, answer) ? state.groups : answer;
        publish({ groups, loading: false, loaded: true, error: null });
      }
    } catch (error) {
      if (seen === invalidations) publish({ loading: false, error: error instanceof Error ? error.message : String(error) });
    } finally {
      inflight = null;
      if (seen !== invalidations && listeners.size > 0) void loadContentGroups();
    }
  })();
  return inflight;
}

const RELOAD_EVENTS = [
  "tessmark:content-changed",
  "tessmark:history-data-changed",
  "tessmark:ai-workspace-changed",
  "tessmark:lan-sync-history-changed",
  "tessmark:image-group-records-changed",
  "tessmark:clipboard-collection-cleaned",
  "tessmark:privacy-record-tags-changed",
  "tessmark:paste-favorite-changed",
  "tessmark:path-favorite-changed",
];

const memberIds = new WeakMap<readonly ContentGroup[], Set<string>>();
function isMember(groups: readonly ContentGroup[], id: unknown): boolean {
  if (typeof id !== "string") return false;
  let ids = memberIds.get(groups);
  if (!ids) {
    ids = new Set(groups.flatMap((g) => g.members.map((m) => m.id)));
    memberIds.set(groups, ids);
  }
  return ids.has(id);
}

/**
 * Whether a window event may change the groups as `groups` holds them. Favourites and record
 * edits or removals matter only for members (a group counts its favourites and its live
 * members); an event marked `groupsUnchanged` never matters, one marked `groupsMayChange`
 * (records restored, no longer among the members held) always does; every other event may.
 */
export function mayChangeGroups(name: string, detail: unknown, groups: readonly ContentGroup[]): boolean {
  const d = (detail ?? {}) as Record<string, unknown>;
  if (d.groupsUnchanged === true) return false;
  if (d.groupsMayChange === true) return true;
  if (name === "tessmark:paste-favorite-changed" || name === "tessmark:path-favorite-changed") return isMember(groups, d.id);
  if (name === "tessmark:history-data-changed" && Array.isArray(d.upserted) && Array.isArray(d.removedIds)) {
    const ids = [...d.upserted.map((r) => (r as { id?: unknown } | null)?.id), ...d.removedIds];
    return ids.some((id) => isMember(groups, id));
  }
  return true;
}

function onChange(event: Event): void {
  const detail = (event as CustomEvent).detail;
  if ((detail as { groupsUnchanged?: unknown } | null)?.groupsUnchanged === true) return;
  // Until an answer is in, the members are not known. Members change only by events that reload
  // anyway, so the held answer tells them while a newer one loads.
  if (!state.loaded || mayChangeGroups(event.type, detail, state.groups)) invalidate();
}
let queued = false;
function invalidate(): void {
  invalidations += 1;
  stale = true;
  if (queued) return;
  queued = true;
  // Several events in one task give one reload.
  queueMicrotask(() => {
    queued = false;
    if (listeners.size > 0 && !inflight) void loadContentGroups();
  });
}
const onPins = (event: Event) => {
  if ((event as CustomEvent<{ scope?: string }>).detail?.scope === "favorites") invalidate();
};

export function subscribeContentGroups(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

const noSubscription = () => () => undefined;

/** The groups for a view; loads when stale or never loaded. A view that is not `enabled` neither loads nor follows changes. */
export function useContentGroups(enabled = true): ContentGroupsState {
  const snapshot = useSyncExternalStore(enabled ? subscribeContentGroups : noSubscription, contentGroupsState);
  useEffect(() => {
    if (enabled && (stale || !state.loaded)) void loadContentGroups();
  }, [enabled]);
  return snapshot;
}

/** The group a record belongs to. */
export function groupOfReference(groups: readonly ContentGroup[], reference: ContentReference): ContentGroup | null {
  return groups.find((g) => g.members.some((m) => m.kind === reference.kind && m.id === reference.id)) ?? null;
}

export type ContentGroupMutation = GroupMutation;

/**
 * Sends a group change through the content operations (reviewed write and broadcast) and takes the
 * answered groups into the store; answers them and, for a create, the new group's id.
 */
export async function mutateContentGroup(
  mutation: ContentGroupMutation,
  t: Translator,
  known?: { members: ContentGroup["members"] } | null,
): Promise<{ groups: ContentGroup[]; groupId: string | null }> {
  const current = known ?? ("groupId" in mutation ? (state.groups.find((g) => g.id === mutation.groupId) ?? null) : null);
  const answer = (await sendGroupMutation(mutation, current, t)) ?? {};
  invalidations += 1;
  let groups = state.groups;
  try {
    if (answer.groups === undefined) throw new Error("image_group_load_failed");
    groups = readContentGroups(answer.groups);
    stale = false;
    publish({ groups, loaded: true, error: null });
  } catch {
    stale = true;
    void loadContentGroups();
  }
  return { groups, groupId: typeof answer.groupId === "string" ? answer.groupId : null };
}

/** Test seam. */
export function resetContentGroupsForTests(): void {
  state = { groups: [], loading: false, loaded: false, error: null };
  stale = true;
  invalidations = 0;
  inflight = null;
}

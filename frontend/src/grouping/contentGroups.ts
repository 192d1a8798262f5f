// The combined browser's content groups: one store per window, one load at a time, reloaded on
// the events that change groups while any view listens.
import { useEffect, useSyncExternalStore } from "react";
import type { Translator } from "../i18n/catalogue";
import { mutateContentGroup as sendGroupMutation, type GroupMutation, type ContentGroupInfo, type ContentReference, queryContentGroupsCommand } from "../records";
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
    for (const name of RELOAD_EVENTS) window.addEventListener(name, invalidate);
    window.addEventListener("tessmark:record-pins-changed", onPins);
  },
  last: () => {
    if (typeof window === "undefined") return;
    for (const name of RELOAD_EVENTS) window.removeEventListener(name, invalidate);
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
      const groups = readContentGroups(await queryContentGroupsCommand());
      if (seen === invalidations) {
        stale = false;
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
  "tessmark:paste-text-changed",
];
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

/** The groups for a view; loads when stale or never loaded. */
export function useContentGroups(): ContentGroupsState {
  const snapshot = useSyncExternalStore(subscribeContentGroups, contentGroupsState);
  useEffect(() => {
    if (stale || !state.loaded) void loadContentGroups();
  }, []);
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

// The groups of one record kind for the separate per-kind lists: one store per kind, loads
// postponed while a change runs, one change at a time.
import { useEffect, useSyncExternalStore } from "react";
import type { Translator } from "../i18n/catalogue";
import { mutateImageGroup, mutateRecordGroup, queryImageGroups, queryRecordGroups } from "./api";
import { type RecordKind, reviewedWrite, type ChangeTarget } from "../records";
import { listenerSet } from "../state/listenerSet";

export interface KindGroup {
  id: string;
  name: string;
  recordIds: string[];
  createdAtMs: number | null;
  favoriteCount: number;
}

export interface KindGroupsState {
  groups: KindGroup[];
  loading: boolean;
  loaded: boolean;
  busy: boolean;
  error: string | null;
}

export type KindGroupMutation =
  | { action: "create"; name: string; recordIds: string[] }
  | { action: "add"; groupId: string; recordIds: string[] }
  | { action: "remove"; groupId: string; recordId: string }
  | { action: "reorder"; groupId: string; recordIds: string[] }
  | { action: "rename"; groupId: string; name: string }
  | { action: "dissolve"; groupId: string }
  | { action: "favorite"; groupId: string; favorite: boolean }
  | { action: "tags"; groupId: string; expectedRecordIds: string[]; addTagIds: string[]; removeTagIds: string[] };

/** A groups answer: entries with a string id and name and a string list of record ids. */
export function readKindGroups(answer: unknown): KindGroup[] {
  if (!Array.isArray(answer)) throw new Error("image_group_load_failed");
  return answer.map((g) => {
    if (!g || typeof g.id !== "string" || typeof g.name !== "string" || !Array.isArray(g.recordIds) || !g.recordIds.every((id: unknown) => typeof id === "string")) {
      throw new Error("image_group_load_failed");
    }
    return { id: g.id, name: g.name, recordIds: [...g.recordIds], createdAtMs: typeof g.createdAtMs === "number" ? g.createdAtMs : null, favoriteCount: Number(g.favoriteCount) || 0 };
  });
}

/**
 * What a change touches, from the current groups: structural changes touch "group" of the involved
 * records; a rename to the same name or a reorder into the same order touches nothing.
 */
export function kindGroupTargets(kind: RecordKind, mutation: KindGroupMutation, groups: readonly KindGroup[]): ChangeTarget[] {
  const group = "groupId" in mutation ? groups.find((g) => g.id === mutation.groupId) : undefined;
  const members = group?.recordIds ?? [];
  let ids: string[];
  let field: ChangeTarget["fields"][number] = "group";
  switch (mutation.action) {
    case "create":
      ids = mutation.recordIds;
      break;
    case "add":
      ids = [...members, ...mutation.recordIds];
      break;
    case "rename":
      ids = group && group.name === mutation.name ? [] : members;
      break;
    case "reorder":
      ids = mutation.recordIds.length === members.length && mutation.recordIds.every((id, i) => id === members[i]) ? [] : members;
      break;
    case "favorite":
      field = "favorite";
      ids = members;
      break;
    case "tags":
      field = "tags";
      ids = members;
      break;
    default:
      ids = members;
  }
  if (ids.length === 0) return [];
  const target: ChangeTarget = { kind, recordIds: [...new Set(ids)], fields: [field] };
  if (mutation.action === "favorite") target.favorite = mutation.favorite;
  if (mutation.action === "tags") target.tagIds = [...mutation.addTagIds, ...mutation.removeTagIds];
  return [target];
}

class KindGroupStore {
  state: KindGroupsState = { groups: [], loading: false, loaded: false, busy: false, error: null };
  private sequence = 0;
  private postponed = false;
  private listeners = listenerSet({ first: () => this.attach(), last: () => this.detach() });
  constructor(readonly kind: RecordKind) {}

  private publish(patch: Partial<KindGroupsState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.notify();
  }

  subscribe = (listener: () => void) => this.listeners.subscribe(listener);
  snapshot = () => this.state;

  load = async (): Promise<void> => {
    if (this.state.busy) {
      this.postponed = true;
      return;
    }
    const mine = ++this.sequence;
    this.publish({ loading: true });
    try {
      const answer = this.kind === "ocr" ? await queryImageGroups() : await queryRecordGroups({ kind: this.kind });
      const groups = readKindGroups(answer);
      if (mine === this.sequence) this.publish({ groups, loading: false, loaded: true, error: null });
    } catch (error) {
      if (mine === this.sequence) this.publish({ loading: false, error: error instanceof Error ? error.message : String(error) });
    }
  };

  async mutate(mutation: KindGroupMutation, t: Translator): Promise<{ groups: KindGroup[]; deferredImageCount: number | null }> {
    if (this.state.busy) throw new Error("image_group_busy");
    this.publish({ busy: true });
    this.sequence += 1;
    try {
      const targets = kindGroupTargets(this.kind, mutation, this.state.groups);
      const answer =
        this.kind === "ocr"
          ? await reviewedWrite(mutateImageGroup, { mutation }, targets, t)
          : await reviewedWrite(mutateRecordGroup, { kind: this.kind, mutation }, targets, t);
      const groups = readKindGroups(answer?.groups ?? []);
      this.publish({ groups, loaded: true, error: null });
      if (mutation.action !== "rename" && mutation.action !== "reorder") {
        window.dispatchEvent(new CustomEvent("tessmark:image-group-records-changed", { detail: { kind: this.kind } }));
      }
      return { groups, deferredImageCount: typeof answer?.deferredImageCount === "number" ? answer.deferredImageCount : null };
    } catch (error) {
      this.postponed = true;
      throw error;
    } finally {
      this.publish({ busy: false });
      if (this.postponed) {
        this.postponed = false;
        void this.load();
      }
    }
  }

  private reload = () => void this.load();
  private onCleaned = (event: Event) => {
    const removed = (event as CustomEvent<{ removedIds?: Record<string, unknown> }>).detail?.removedIds;
    const ids = removed?.[this.kind === "path_ref" ? "pathRef" : this.kind];
    if (Array.isArray(ids) && ids.length > 0) this.reload();
  };
  private attach(): void {
    window.addEventListener("focus", this.reload);
    window.addEventListener("tessmark:lan-sync-history-changed", this.reload);
    window.addEventListener("tessmark:ai-workspace-changed", this.reload);
    window.addEventListener("tessmark:clipboard-collection-cleaned", this.onCleaned);
  }
  private detach(): void {
    window.removeEventListener("focus", this.reload);
    window.removeEventListener("tessmark:lan-sync-history-changed", this.reload);
    window.removeEventListener("tessmark:ai-workspace-changed", this.reload);
    window.removeEventListener("tessmark:clipboard-collection-cleaned", this.onCleaned);
  }
}

const stores = new Map<RecordKind, KindGroupStore>();
export function kindGroupStore(kind: RecordKind): KindGroupStore {
  let store = stores.get(kind);
  if (!store) {
    store = new KindGroupStore(kind);
    stores.set(kind, store);
  }
  return store;
}

export function useKindGroups(kind: RecordKind): KindGroupsState {
  const store = kindGroupStore(kind);
  const state = useSyncExternalStore(store.subscribe, store.snapshot);
  useEffect(() => {
    if (!store.state.loaded) void store.load();
  }, [store]);
  return state;
}

/** Test seam. */
export function resetKindGroupsForTests(): void {
  stores.clear();
}

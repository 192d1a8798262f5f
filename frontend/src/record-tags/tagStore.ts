// The window's tag catalogue (one store), the record tag writes, and the concealment registry
// that decides whether a private record's content is shown.
import { useSyncExternalStore } from "react";
import { listen } from "../ipc";
import type { Translator } from "../i18n/catalogue";
import { closeTagManager, openTagManager, type TagManagerSection } from "./tagManagerRequest";
import { changedTagIds, dedupe, readCatalogue, tagNameKey, tagNameProblem, type Tag } from "./tagRules";
import { createTagCommand, deleteTagCommand, getRecordsTagIds, listTags, mutateRecordsTagsCommand, renameTagCommand, setRecordTagsCommand } from "./api";
import { broadcastContentChange, reviewedWrite, type ChangeTarget, type RecordKind } from "../records";
import { listenerSet } from "../state/listenerSet";
import { noteTipAction, RECORDS_ORGANIZED } from "../workspace-preferences/onboardingPreferences";

export interface TagStoreState {
  tags: Tag[];
  byId: ReadonlyMap<string, Tag>;
  revision: number;
  loading: boolean;
  loaded: boolean;
  error: string | null;
}

const EMPTY: TagStoreState = { tags: [], byId: new Map(), revision: 0, loading: false, loaded: false, error: null };
let state: TagStoreState = EMPTY;
let loadSequence = 0;
let pending: Promise<void> | null = null;
const listeners = listenerSet({ first: () => attachReloads(), last: () => detachReloads() });
// Told of each read that found the catalogue as shown (one that changed it moves `revision`).
const unchangedReads = listenerSet();

function publish(patch: Partial<TagStoreState>): void {
  state = { ...state, ...patch };
  listeners.notify();
}

const sameTag = (a: Tag, b: Tag) => a.id === b.id && a.name === b.name && a.rowVersion === b.rowVersion && a.usageCount === b.usageCount;

/** False when the catalogue was already as given (nothing is published). */
function setCatalogue(tags: Tag[]): boolean {
  // A reload that finds the catalogue as shown changes nothing, so no tag view draws again
  // (the list is read again after most writes, and every record row shows its tags).
  const unchanged = state.loaded && !state.loading && state.error === null && tags.length === state.tags.length && tags.every((t, i) => sameTag(t, state.tags[i]));
  if (unchanged) return false;
  publish({ tags, byId: new Map(tags.map((t) => [t.id, t])), revision: state.revision + 1, loading: false, loaded: true, error: null });
  return true;
}

export function tagStoreState(): TagStoreState {
  return state;
}

export function subscribeTags(listener: () => void): () => void {
  return listeners.subscribe(listener);
}

/** Listens to the reads that found the catalogue as shown; a changed one moves `revision`. */
export function subscribeUnchangedReads(listener: () => void): () => void {
  return unchangedReads.subscribe(listener);
}

export function useTagStore(): TagStoreState {
  return useSyncExternalStore(subscribeTags, tagStoreState);
}

/** Loads the catalogue; only the newest load may change the store. */
export function refreshTags(): Promise<void> {
  const mine = ++loadSequence;
  // A catalogue on show stays as it is while it is read again.
  if (!state.loaded || state.error !== null) publish({ loading: true });
  const run = (async () => {
    try {
      const tags = readCatalogue(await listTags());
      if (mine === loadSequence && !setCatalogue(tags)) unchangedReads.notify();
    } catch (error) {
      if (mine === loadSequence) publish({ loading: false, error: error instanceof Error ? error.message : String(error) });
      throw error;
    } finally {
      if (mine === loadSequence) pending = null;
    }
  })();
  pending = run;
  return run;
}

// A failed load is the store's `error`, which every tag view shows with its retry; the rejection
// itself needs no one else.
const keptAsStoreError = (): void => undefined;

/** For views: loads the catalogue unless it is loaded; a failure shows as the store's error. */
export function requestTags(): void {
  ensureTags().catch(keptAsStoreError);
}

/** The retry of a failed load; a failure shows as the store's error again. */
export function retryTags(): void {
  refreshTags().catch(keptAsStoreError);
}

/** Loads the catalogue unless it is loaded or loading already. */
export function ensureTags(): Promise<void> {
  if (state.loaded) return Promise.resolve();
  return pending ?? refreshTags();
}

// Writes stop any pending load: its answer would predate the write.
function stopPendingLoad(): void {
  loadSequence += 1;
  pending = null;
}

const isTag = (value: unknown): value is Tag =>
  !!value && typeof (value as Tag).id === "string" && typeof (value as Tag).name === "string" && typeof (value as Tag).rowVersion === "number" && typeof (value as Tag).usageCount === "number";

function merge(tag: Tag): void {
  setCatalogue(readCatalogue([...state.tags.filter((t) => t.id !== tag.id), tag]));
}

async function failAndReload(error: unknown): Promise<never> {
  await refreshTags().catch(keptAsStoreError);
  throw error;
}

export async function createTag(name: string): Promise<Tag> {
  const normalized = name.trim().replace(/\s+/g, " ");
  const problem = tagNameProblem(normalized);
  if (problem) throw new Error(problem);
  if (!state.loaded) await ensureTags().catch(keptAsStoreError);
  stopPendingLoad();
  try {
    const answer = await createTagCommand({ name: normalized });
    if (isTag(answer)) {
      merge(answer);
      return answer;
    }
    await refreshTags();
    const found = state.tags.find((t) => t.name === normalized);
    if (!found) throw new Error("create_tag returned no tag");
    return found;
  } catch (error) {
    return failAndReload(error);
  }
}

export async function renameTag(id: string, name: string): Promise<Tag> {
  const normalized = name.trim().replace(/\s+/g, " ");
  const problem = tagNameProblem(normalized);
  if (problem) throw new Error(problem);
  const current = state.byId.get(id);
  stopPendingLoad();
  try {
    const answer = await renameTagCommand({ tagId: id, expectedRowVersion: current?.rowVersion ?? 0, name: normalized });
    if (isTag(answer)) {
      merge(answer);
      return answer;
    }
    await refreshTags();
    const found = state.byId.get(id);
    if (!found) throw new Error("rename_tag returned no tag");
    return found;
  } catch (error) {
    return failAndReload(error);
  }
}

export async function deleteTag(id: string): Promise<void> {
  const current = state.byId.get(id);
  stopPendingLoad();
  try {
    await deleteTagCommand({ tagId: id, expectedRowVersion: current?.rowVersion ?? 0 });
    setCatalogue(state.tags.filter((t) => t.id !== id));
    broadcastContentChange(null, { groupsUnchanged: true });
  } catch (error) {
    return failAndReload(error);
  }
}

/** The user tag whose name equals this one apart from case and spacing. */
export function tagByName(name: string): Tag | undefined {
  const key = tagNameKey(name);
  return state.tags.find((t) => tagNameKey(t.name) === key);
}

async function readTagIds(kind: RecordKind, recordIds: string[]): Promise<Record<string, string[]>> {
  const answer = await getRecordsTagIds({ kind, recordIds });
  if (!answer || typeof answer !== "object") throw new Error("get_records_tag_ids returned an invalid answer");
  return answer;
}

function afterTagWrite(kind: RecordKind, recordIds: readonly string[]): void {
  broadcastContentChange(recordIds.map((id) => ({ kind, id })), { groupsUnchanged: true });
  void refreshTags().catch(keptAsStoreError);
}

/** Sets one record's tags; answers its tag ids as stored. */
export async function setRecordTags(kind: RecordKind, recordId: string, tagIds: readonly string[], t: Translator): Promise<string[]> {
  const wanted = dedupe(tagIds);
  const targets = async (): Promise<ChangeTarget[]> => {
    const before = (await readTagIds(kind, [recordId]))[recordId] ?? [];
    return [{ kind, recordIds: [recordId], fields: ["tags"], tagIds: changedTagIds(before, wanted, "set") }];
  };
  const answer = await reviewedWrite(setRecordTagsCommand, { kind, recordId, tagIds: wanted }, targets, t);
  if (!Array.isArray(answer) || !answer.every((id) => typeof id === "string")) throw new Error("set_record_tags returned an invalid answer");
  afterTagWrite(kind, [recordId]);
  if (wanted.length > 0) noteTipAction(RECORDS_ORGANIZED);
  return answer;
}

/** Adds tags to, or removes them from, several records; answers each record's tag ids. */
export async function mutateRecordsTags(
  kind: RecordKind,
  recordIds: readonly string[],
  tagIds: readonly string[],
  action: "add" | "remove",
  t: Translator,
): Promise<Array<{ id: string; tagIds: string[] }>> {
  const ids = dedupe(recordIds);
  const tags = dedupe(tagIds);
  const targets = async (): Promise<ChangeTarget[]> => {
    const before = await readTagIds(kind, ids);
    const changed = new Set(ids.flatMap((id) => changedTagIds(before[id] ?? [], tags, action)));
    return [{ kind, recordIds: ids, fields: ["tags"], tagIds: [...changed] }];
  };
  const answer = await reviewedWrite(mutateRecordsTagsCommand, { kind, recordIds: ids, tagIds: tags, action }, targets, t);
  const valid = Array.isArray(answer) && answer.every((e) => e && typeof e.id === "string" && Array.isArray(e.tagIds));
  if (!valid) throw new Error("mutate_records_tags returned an invalid answer");
  afterTagWrite(kind, ids);
  if (action === "add") noteTipAction(RECORDS_ORGANIZED);
  return answer;
}

export const openManager = (section: TagManagerSection = "tags") => openTagManager(section);
export const closeManager = () => closeTagManager();

// The catalogue reloads when other views change records, while anything listens; not for
// records collected by a save that said it gave no tag and archived nothing.
const RELOAD_EVENTS = ["tessmark:ai-workspace-changed", "tessmark:lan-sync-history-changed", "tessmark:history-data-changed", "tessmark:paste-text-changed"];
let reloadQueued = false;
const queueReload = (event: Event) => {
  if ((event as CustomEvent).detail?.tagsUnchanged === true) return;
  if (reloadQueued) return;
  reloadQueued = true;
  queueMicrotask(() => {
    reloadQueued = false;
    if (state.loaded || pending) void refreshTags().catch(keptAsStoreError);
  });
};
function attachReloads(): void {
  if (typeof window === "undefined") return;
  for (const name of RELOAD_EVENTS) window.addEventListener(name, queueReload);
}
function detachReloads(): void {
  if (typeof window === "undefined") return;
  for (const name of RELOAD_EVENTS) window.removeEventListener(name, queueReload);
}

// ---- concealment ----

const revealed = new Set<string>();
let concealRevision = 0;
// When the last listener goes, every reveal is forgotten.
const concealListeners = listenerSet({
  first: () => {
    unlistenPrivacy = listen("privacy-management-changed", () => concealChanged());
  },
  last: () => {
    revealed.clear();
    void unlistenPrivacy?.then((undo) => undo());
    unlistenPrivacy = null;
  },
});
let unlistenPrivacy: Promise<() => void> | null = null;
const pairKey = (kind: RecordKind, id: string) => `${kind}\u0000${id}`;

function concealChanged(): void {
  concealRevision += 1;
  concealListeners.notify();
}

export function isConcealed(kind: RecordKind, id: string, tagIds: readonly string[] | undefined): boolean {
  return !!tagIds?.includes("system:private") && !revealed.has(pairKey(kind, id));
}

/** Whether the user revealed this record's private content in this window. */
export function isRevealed(kind: RecordKind, id: string): boolean {
  return revealed.has(pairKey(kind, id));
}

export function reveal(kind: RecordKind, id: string): void {
  revealed.add(pairKey(kind, id));
  concealChanged();
}

export function forgetReveal(kind: RecordKind, id: string): void {
  if (revealed.delete(pairKey(kind, id))) concealChanged();
}

export function concealmentRevision(): number {
  return concealRevision;
}

/** Listens to reveals; when the last listener goes, every reveal is forgotten. */
export function subscribeConcealment(listener: () => void): () => void {
  return concealListeners.subscribe(listener);
}

export function useConcealmentRevision(): number {
  return useSyncExternalStore(subscribeConcealment, concealmentRevision);
}

/** Test seam. */
export function resetTagStoreForTests(): void {
  state = EMPTY;
  loadSequence = 0;
  pending = null;
  revealed.clear();
}

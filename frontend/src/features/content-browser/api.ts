// The record operations every content view shares: reads of pages and records, the reviewed
// write that settles unconfirmed AI changes first, favorite, archive and pin changes with their
// undo, group mutations, copying a scope, deleting a record, and the events that tell all views
// that content changed. Views call these and never the commands behind them.
import { dropPreviewRecord } from "../record-preview";
import { openDataSettings } from "../../feedback/dataSettings";
import { checkPathExists as pathExists, copyImageToClipboard, openFolder, readTextSnippet as readTextSnippetCommand, writeClipboardText } from "../../desktop/api";
import { command } from "../../ipc";
import type { Translator } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import {
  changeTargets,
  displayPath,
  distinctReferences,
  idsByKind,
  isPastedText,
  kindsOf,
  PRIVATE_TAG,
  recordFilePath,
  referenceKey,
  type ChangeTarget,
  type ContentItem,
  type ContentKind,
  type ContentReference,
} from "./contentReference";
import { queryRecordPins as queryPins, readPinList, reorderRecordPins as reorderPins, setRecordPin as setPin } from "../record-groups";
import { mutateContentGroupCommand, queryContentGroupsCommand, setRecordSelectionPins, undoHistoryUnpin, unpinHistoryRecords, type ContentGroupChange, type PinChange } from "../record-groups";
import { AI_EDIT_CANCELLED, closeUndoToast, confirmOverAiChanges, isCancellation, notify, notifyWithLink, showUndoToast } from "./operationFeedback";
import type { RelatedReason, RelatedRow } from "./relatedRules";

export { AI_EDIT_CANCELLED, isCancellation } from "./operationFeedback";

// ---- reads ----

/** The `query` argument of query_content_records. */
export interface ContentQuery {
  kind: ContentKind | null;
  scope: string;
  search: string;
  tagIds: string[];
  groupsOnly: boolean;
  onlyFavorites: boolean;
  limit: number;
  cursor: string | null;
}

export interface ContentPageItem {
  key: string;
  groupId: string | null;
  record: ContentItem | null;
  pinned: boolean;
  matchingMembers?: ContentReference[];
  pinnedMembers?: ContentReference[];
}

export interface ContentPage {
  items: ContentPageItem[];
  nextCursor: string | null;
  total: number;
  recordCount: number;
  pinnedCount: number;
  archivedCount: number;
  favoriteCount: number;
  availableKinds: ContentKind[];
}

export interface ContentGroupInfo {
  id: string;
  name: string;
  revision: string;
  members: ContentReference[];
  favoriteCount: number;
  createdAtMs: number | null;
}

export type PinScope = "history" | "archive" | "favorites";
export interface PinEntry {
  id: string;
  position: number;
}

/** The argument every reviewed write carries: the AI changes the user agreed to overwrite. */
export interface AiReview {
  aiReview: { changeIds: string[] };
}

const queryContentRecordsCommand = command<{ query: ContentQuery }, ContentPage | null>("query_content_records");
export const getContentRecordsCommand = command<{ references: ContentReference[]; summary: boolean }, ContentItem[]>("get_content_records");
const getContentGroupRecordsCommand = command<{ groupId: string; kind: ContentKind | null }, { group: ContentGroupInfo; records: ContentItem[] }>(
  "get_content_group_records",
);
/** The records related to one, within the list's query (or a bare scope). */
export type RelatedQuery = ContentQuery | { scope: string };
export const queryRelatedRecords = command<
  { reference: ContentReference; query: RelatedQuery; reason: RelatedReason | null; offset: number },
  RelatedRow[]
>("query_related_records");
const getAiEditConflicts = command<{ targets: ChangeTarget[] }, AiConflicts>("get_ai_edit_conflicts");
const setContentFavorite = command<
  { references: ContentReference[]; favorite: boolean; group: { id: string; revision: string } | null; undo: unknown } & AiReview,
  FavoriteChange[]
>("set_content_favorite");
const setContentArchive = command<{ references: ContentReference[]; archived: boolean } & AiReview, ArchiveAnswer | null>("set_content_archive");
const undoContentArchive = command<{ undoToken: string }, null>("undo_content_archive");
// Deletes: the reviewed ones carry the approval, a deferred delete sends none.
export const deleteHistoryRecords = command<{ ids: string[] } & Partial<AiReview>, unknown>("delete_history_records");
export const deletePasteSnippet = command<{ path?: string } & Partial<AiReview>, unknown>("delete_paste_snippet");
export const deletePathReference = command<{ id: string; deleteBackup: boolean } & Partial<AiReview>, unknown>("delete_path_reference");
export const deleteRecordsWithFiles = command<{ kind: "ocr" | "paste" | "path"; ids: string[] }, DeleteWithFilesAnswer | null>(
  "delete_records_with_files",
);
// A favorite change answers the record as it is now.
type FavoriteWrite = (args: { recordId: string; favorite: boolean } & AiReview) => Promise<unknown>;
const FAVORITE_COMMAND: Record<ContentKind, FavoriteWrite> = {
  ocr: command<{ recordId: string; favorite: boolean } & AiReview, unknown>("set_history_favorite"),
  paste: command<{ recordId: string; favorite: boolean } & AiReview, unknown>("set_paste_favorite"),
  path_ref: command<{ recordId: string; favorite: boolean } & AiReview, unknown>("set_path_reference_favorite"),
};

export async function queryContentRecords(query: ContentQuery): Promise<ContentPage> {
  const page = await queryContentRecordsCommand({ query });
  if (!page || typeof page !== "object" || !Array.isArray(page.items)) throw "content_list_load_failed";
  return page;
}

export const MAX_RECORDS_PER_READ = 1000;

/** Full or summary records by reference, in request order; missing ones are left out. */
export async function getContentRecords(references: readonly ContentReference[], summary: boolean): Promise<ContentItem[]> {
  const out: ContentItem[] = [];
  for (let at = 0; at < references.length; at += MAX_RECORDS_PER_READ) {
    const slice = references.slice(at, at + MAX_RECORDS_PER_READ);
    const answer = await getContentRecordsCommand({ references: slice, summary });
    if (!Array.isArray(answer)) throw "content_record_unavailable";
    out.push(...answer);
  }
  return out;
}

export async function queryContentGroups(): Promise<ContentGroupInfo[]> {
  const answer = await queryContentGroupsCommand();
  if (!Array.isArray(answer)) throw "content_group_load_failed";
  return answer;
}

export async function getContentGroupRecords(groupId: string): Promise<{ group: ContentGroupInfo; records: ContentItem[] }> {
  return getContentGroupRecordsCommand({ groupId, kind: null });
}

/** Whether a file exists; null when the answer is not a boolean (a failed check). */
export async function checkPathExists(path: string): Promise<boolean | null> {
  const answer = await pathExists({ path });
  return typeof answer === "boolean" ? answer : null;
}

export async function queryRecordPins(kind: ContentKind, scope: PinScope): Promise<PinEntry[]> {
  return queryPins(kind, scope);
}

export async function readTextSnippet(path: string): Promise<string> {
  return String(await readTextSnippetCommand({ path }));
}

// ---- events ----

/** Tells every view that content of these references (or of all kinds) changed. */
export function broadcastContentChange(references?: readonly ContentReference[] | null): void {
  const kinds = references && references.length > 0 ? kindsOf(references) : (["ocr", "paste", "path_ref"] as ContentKind[]);
  window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds } }));
  for (const kind of kinds) window.dispatchEvent(new CustomEvent("tessmark:image-group-records-changed", { detail: { kind } }));
  window.dispatchEvent(new CustomEvent("tessmark:lan-sync-history-changed", { detail: { kinds } }));
}

/** Asks the settings dialog for its file cleanup page. */
export function openFileCleanup(): void {
  openDataSettings("cleanup");
}

function pinsChanged(kind: ContentKind, scope: string): void {
  window.dispatchEvent(new CustomEvent("tessmark:record-pins-changed", { detail: { kind, scope } }));
}

// ---- the reviewed write ----

export const AI_REVIEW_REQUIRED = "AI_REVIEW_REQUIRED";
const mentions = (error: unknown, text: string) => errorText(error).includes(text);

export interface AiConflicts {
  count: number;
  changes: Array<{ id: string; label: string; field: string }>;
}

/** Checks the conflict answer's shape: an integer count and exactly that many well-formed changes. */
export function validConflicts(answer: unknown): answer is AiConflicts {
  if (answer === null || typeof answer !== "object") return false;
  const { count, changes } = answer as { count?: unknown; changes?: unknown };
  if (!Number.isInteger(count) || (count as number) < 0 || !Array.isArray(changes) || changes.length !== count) return false;
  return changes.every(
    (c) =>
      c !== null &&
      typeof c === "object" &&
      typeof (c as { id?: unknown }).id === "string" &&
      (c as { id: string }).id.length > 0 &&
      typeof (c as { label?: unknown }).label === "string" &&
      typeof (c as { field?: unknown }).field === "string",
  );
}

/** A failure with a user-facing text and its cause. */
export class OperationError extends Error {
  constructor(
    message: string,
    readonly cause?: unknown,
  ) {
    super(message);
  }
}

export interface ReviewedWriteOptions {
  initial?: { changeIds: string[] };
  probe?: boolean;
  /** The dialog; replaced in tests. */
  confirm?: (count: number, changeIds: string[]) => Promise<boolean>;
}

export async function reviewedWrite<A extends object, T>(
  write: (args: A & AiReview) => Promise<T>,
  args: A,
  targets: ChangeTarget[] | (() => ChangeTarget[] | Promise<ChangeTarget[]>),
  t: Translator,
  options: ReviewedWriteOptions = {},
): Promise<T> {
  const call = (aiReview: { changeIds: string[] }) => write({ ...args, aiReview });
  if (options.probe !== false) {
    try {
      return await call(options.initial ?? { changeIds: [] });
    } catch (error) {
      if (!mentions(error, AI_REVIEW_REQUIRED)) throw error;
    }
  }
  const confirm = options.confirm ?? ((count: number, ids: string[]) => confirmOverAiChanges(t, count, ids));
  for (let round = 1; ; round++) {
    let conflicts: AiConflicts;
    try {
      const resolved = typeof targets === "function" ? await targets() : targets;
      const answer = await getAiEditConflicts({ targets: resolved });
      if (!validConflicts(answer)) throw new Error("AI_EDIT_CONFLICT_CHECK_FAILED");
      conflicts = answer;
    } catch (error) {
      throw new OperationError(t("ai_review_edit_check_failed"), error);
    }
    const changeIds = [...new Set(conflicts.changes.map((c) => c.id))];
    if (conflicts.count > 0 && !(await confirm(conflicts.count, changeIds))) throw new OperationError(AI_EDIT_CANCELLED);
    try {
      return await call({ changeIds });
    } catch (error) {
      if (!mentions(error, AI_REVIEW_REQUIRED) || round >= 3) throw error;
    }
  }
}

// ---- favorites ----

/** Pins the ids that were pinned before again, each after its nearest earlier pinned neighbour. */
export function restoredPinOrder(currentOrder: readonly string[], earlier: readonly PinEntry[], ids: readonly string[]): string[] {
  const before = [...earlier].sort((a, b) => a.position - b.position).map((p) => p.id);
  const restore = before.filter((id) => ids.includes(id) && !currentOrder.includes(id));
  const order = [...currentOrder];
  for (const id of restore) {
    const old = before.indexOf(id);
    let placed = false;
    for (let i = old - 1; i >= 0 && !placed; i--) {
      const at = order.indexOf(before[i]);
      if (at >= 0) {
        order.splice(at + 1, 0, id);
        placed = true;
      }
    }
    for (let i = old + 1; i < before.length && !placed; i++) {
      const at = order.indexOf(before[i]);
      if (at >= 0) {
        order.splice(at, 0, id);
        placed = true;
      }
    }
    if (!placed) order.splice(Math.min(old, order.length), 0, id);
  }
  return order;
}

/**
 * Pins again the ids that were pinned in `earlier` and are listed in `ids`, keeping their old places
 * where possible; answers the pins as they end. The pins-changed event goes out in every case.
 */
export async function restorePins(kind: ContentKind, scope: PinScope, earlier: readonly PinEntry[], ids: readonly string[]): Promise<PinEntry[]> {
  try {
    const wanted = earlier.filter((p) => ids.includes(p.id));
    let current = await queryRecordPins(kind, scope);
    if (wanted.length === 0) return current;
    const restored: string[] = [];
    for (const pin of [...wanted].sort((a, b) => a.position - b.position)) {
      if (current.some((p) => p.id === pin.id)) continue;
      current = await setPin(kind, scope, pin.id, true);
      restored.push(pin.id);
    }
    const currentOrder = current.map((p) => p.id);
    const order = restoredPinOrder(
      currentOrder.filter((id) => !restored.includes(id)),
      earlier,
      restored,
    );
    if (order.join("\n") === currentOrder.join("\n")) return current;
    return reorderPins(kind, scope, order);
  } finally {
    pinsChanged(kind, scope);
  }
}

const unfavoriteKey = (reference: ContentReference) => `unfavorite:${reference.kind}:${reference.id}`;

/** Favorites or unfavorites one record; removing offers an undo that restores its favorite pins. */
export async function setRecordFavorite(
  reference: ContentReference,
  favorite: boolean,
  t: Translator,
  afterHook?: (answer: unknown) => void,
): Promise<unknown> {
  const { kind, id } = reference;
  const pinsBefore = favorite ? [] : await queryRecordPins(kind, "favorites");
  const write = (value: boolean) =>
    reviewedWrite(FAVORITE_COMMAND[kind], { recordId: id, favorite: value }, changeTargets([reference], ["favorite"], { favorite: value }), t);
  const answer = await write(favorite);
  const after = (result: unknown) => {
    closeUndoToast(unfavoriteKey(reference));
    afterHook?.(result);
    if (kind === "paste") window.dispatchEvent(new CustomEvent("tessmark:paste-favorite-changed", { detail: result }));
    if (kind === "path_ref") window.dispatchEvent(new CustomEvent("tessmark:path-favorite-changed", { detail: result }));
    if (kind === "ocr") broadcastContentChange([reference]);
    pinsChanged(kind, "favorites");
  };
  after(answer);
  if (favorite) {
    notify("success", t("favorite_added"));
  } else {
    showUndoToast({
      key: unfavoriteKey(reference),
      text: t("favorite_removed"),
      t,
      errorText: (error) => t("favorite_update_failed", errorText(error)),
      undo: async () => {
        const again = await write(true);
        await restorePins(kind, "favorites", pinsBefore, [id]);
        after(again);
      },
    });
  }
  return answer;
}

/** One kind's part of a scope favorite answer: the records whose state changed and the favorites pins held before. */
export interface FavoriteChange {
  kind: ContentKind;
  recordIds: string[];
  pins: PinEntry[];
  times: unknown[];
}

const CONTENT_KINDS: readonly string[] = ["ocr", "paste", "path_ref"];

/** The answer of set_content_favorite: a list of per-kind changes; malformed entries are skipped. */
export function readFavoriteChanges(answer: unknown): FavoriteChange[] {
  if (!Array.isArray(answer)) return [];
  const out: FavoriteChange[] = [];
  for (const entry of answer) {
    const e = entry as { kind?: unknown; recordIds?: unknown; pins?: unknown; times?: unknown } | null;
    if (!e || typeof e.kind !== "string" || !CONTENT_KINDS.includes(e.kind) || !Array.isArray(e.recordIds)) continue;
    let pins: PinEntry[] = [];
    try {
      pins = readPinList(e.pins ?? []);
    } catch {
      pins = [];
    }
    out.push({
      kind: e.kind as ContentKind,
      recordIds: e.recordIds.filter((id): id is string => typeof id === "string"),
      pins,
      times: Array.isArray(e.times) ? e.times : [],
    });
  }
  return out;
}

function changedReferences(changes: readonly FavoriteChange[]): ContentReference[] {
  return changes.flatMap((change) => change.recordIds.map((id) => ({ kind: change.kind, id })));
}

function pinsBeforeOf(changes: readonly FavoriteChange[], kind: ContentKind): PinEntry[] {
  return changes.filter((change) => change.kind === kind).flatMap((change) => change.pins);
}

/** Favorites or unfavorites a scope of references (a selection or a group). */
export async function setScopeFavorite(
  references: readonly ContentReference[],
  favorite: boolean,
  t: Translator,
  options: { group?: { id: string; revision: string } | null; quiet?: boolean } = {},
): Promise<void> {
  const refs = distinctReferences(references);
  if (refs.length === 0) return;
  const send = (value: boolean, undo: unknown) =>
    reviewedWrite(
      setContentFavorite,
      { references: refs, favorite: value, group: options.group ?? null, undo },
      changeTargets(refs, ["favorite"], { favorite: value }),
      t,
    );
  const settle = (answer: unknown) => {
    const changed = changedReferences(readFavoriteChanges(answer));
    for (const reference of changed) closeUndoToast(unfavoriteKey(reference));
    broadcastContentChange(changed.length > 0 ? changed : refs);
    for (const kind of ["ocr", "paste", "path_ref"] as ContentKind[]) pinsChanged(kind, "favorites");
    return changed;
  };
  const answer = await send(favorite, null);
  const changed = settle(answer);
  if (favorite && !options.quiet) {
    notify("success", options.group ? t("content_group_favorited") : t("favorite_added"));
    return;
  }
  if (changed.length === 0) return;
  const text = favorite
    ? t("content_favorites_added_count", changed.length)
    : options.group
      ? t("content_group_unfavorited")
      : changed.length === 1
        ? t("favorite_removed")
        : t("content_favorites_removed_count", changed.length);
  showUndoToast({
    key: options.group ? `unfavorite-group:${changed[0].kind}:${options.group.id}` : `favorite-scope:${changed.map(referenceKey).join(",")}`,
    text,
    t,
    errorText: (error) => (mentions(error, "content_organization_changed") ? t("content_organization_changed") : t("favorite_update_failed", errorText(error))),
    undo: async () => {
      const reverse = await send(!favorite, answer);
      if (!favorite) {
        const changes = readFavoriteChanges(answer);
        for (const { kind, ids } of idsByKind(changed)) await restorePins(kind, "favorites", pinsBeforeOf(changes, kind), ids);
      }
      settle(reverse);
    },
  });
}

// ---- archive ----

/** A kind whose restore left the list above its retention target until the next new record. */
export interface DeferredArchive {
  kind: ContentKind;
  count: number;
  limit: number;
}

interface ArchiveAnswer {
  changed?: ContentReference[];
  autoArchived?: ContentReference[];
  deferred?: DeferredArchive[];
  undoToken?: string | null;
}

export async function setScopeArchive(references: readonly ContentReference[], archived: boolean, t: Translator): Promise<void> {
  const refs = distinctReferences(references);
  if (refs.length === 0) return;
  const answer =
    (await reviewedWrite(
      setContentArchive,
      { references: refs, archived },
      changeTargets(refs, ["archive"], { archiveActive: !archived }),
      t,
    )) ?? {};
  const changed = Array.isArray(answer.changed) ? answer.changed : [];
  const auto = Array.isArray(answer.autoArchived) ? answer.autoArchived : [];
  broadcastContentChange([...changed, ...auto]);
  // An archived record is no longer in the list its preview was opened from.
  if (archived) for (const reference of [...changed, ...auto]) dropPreviewRecord(reference.kind, reference.id);
  let text = archived ? t("content_archived_count", changed.length) : t("content_restored_count", changed.length);
  if (auto.length > 0) text += t("content_auto_archived_count", auto.length);
  if (answer.undoToken) {
    const token = answer.undoToken;
    showUndoToast({
      key: `content-archive:${token}`,
      text,
      t,
      errorText: () => t("content_archive_undo_failed"),
      undo: async () => {
        await undoContentArchive({ undoToken: token });
        broadcastContentChange([...changed, ...auto]);
      },
    });
  } else {
    notify("info", text);
  }
  if (Array.isArray(answer.deferred) && answer.deferred.length > 0) notify("info", t("content_restore_deferred"), { durationMs: 6000 });
}

// ---- pins ----

export async function setScopePins(references: readonly ContentReference[], scope: PinScope, pinned: boolean, t: Translator): Promise<void> {
  const groups = idsByKind(references);
  // Kind order of first occurrence.
  const order: ContentKind[] = [];
  for (const reference of references) if (!order.includes(reference.kind)) order.push(reference.kind);
  groups.sort((a, b) => order.indexOf(a.kind) - order.indexOf(b.kind));
  const errors: string[] = [];
  const done: Array<{ kind: ContentKind; ids: string[]; answer: PinChange }> = [];
  let archivedCount = 0;
  for (const { kind, ids } of groups) {
    try {
      const answer =
        (!pinned && scope === "history"
          ? await unpinHistoryRecords({ kind, recordIds: ids })
          : await setRecordSelectionPins({ kind, scope, recordIds: ids, pinned })) ?? {};
      const changed = Array.isArray(answer.recordIds) ? answer.recordIds : ids;
      archivedCount += Number(answer.archivedCount ?? 0) || 0;
      if (changed.length > 0) done.push({ kind, ids: changed, answer });
    } catch (error) {
      errors.push(errorText(error));
    }
  }
  if (done.length === 0) {
    if (errors.length > 0) throw new OperationError(errors.join(" · "));
    return;
  }
  const changedRefs = done.flatMap(({ kind, ids }) => ids.map((id) => ({ kind, id })));
  for (const { kind } of done) pinsChanged(kind, scope);
  broadcastContentChange(changedRefs);
  const count = changedRefs.length;
  let text = pinned ? t("content_pinned_count", count) : t("content_unpinned_count", count);
  if (archivedCount > 0) text += t("content_auto_archived_count", archivedCount);
  if (errors.length > 0) text += t("content_organization_partial", errors.join(" · "));
  showUndoToast({
    key: `unpin:${changedRefs.map((r) => `${r.kind}:${scope}:${r.id}`).join(",")}`,
    text,
    t,
    errorText: (error) => t("content_pin_update_failed", errorText(error)),
    undo: async () => {
      for (const { kind, ids, answer } of done) {
        if (answer.undoToken) await undoHistoryUnpin({ undoToken: answer.undoToken });
        // History unpins always go through the retention rule; the plain selection unpin refuses them.
        else if (pinned && scope === "history") await unpinHistoryRecords({ kind, recordIds: ids });
        else if (pinned) await setRecordSelectionPins({ kind, scope, recordIds: ids, pinned: false });
        else await restorePins(kind, scope, answer.previousPins ?? [], ids);
        pinsChanged(kind, scope);
      }
      broadcastContentChange(changedRefs);
    },
  });
}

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

// ---- copy ----

export type CopyMode = "mixed" | "text" | "paths";

const defaultRevealTest = (item: ContentItem) => item.record?.privacyReviewPending !== true && !(item.record?.tagIds ?? []).includes(PRIVATE_TAG);

/** What a copy of these records puts on the clipboard, or the key of why nothing. */
export async function collectCopy(
  items: readonly ContentItem[],
  mode: CopyMode,
  readText: (path: string) => Promise<string> = readTextSnippet,
): Promise<{ text: string; count: number } | null> {
  const paths: string[] = [];
  const texts: string[] = [];
  for (const item of items) {
    const file = recordFilePath(item);
    if (mode === "paths") {
      if (file) paths.push(displayPath(file));
      continue;
    }
    if (isPastedText(item)) {
      const path = item.record.path;
      if (typeof path === "string" && path) texts.push(await readText(path));
    } else if (mode === "text") {
      const text = String(item.record?.result ?? "");
      if (item.reference.kind === "ocr" && text.trim()) texts.push(text);
    } else if (file) {
      paths.push(displayPath(file));
    }
  }
  if (mode === "paths") return paths.length > 0 ? { text: paths.join("\n"), count: paths.length } : null;
  const parts = [...texts, ...paths];
  if (parts.length === 0) return null;
  return { text: mode === "text" ? texts.join("\n\n") : [texts.join("\n\n"), paths.join("\n")].filter(Boolean).join("\n\n"), count: parts.length };
}

export async function copyScope(
  references: readonly ContentReference[],
  mode: CopyMode,
  t: Translator,
  revealTest: (item: ContentItem) => boolean = defaultRevealTest,
): Promise<void> {
  const refs = distinctReferences(references);
  const items = await getContentRecords(refs, false).catch(() => {
    throw new OperationError(t("content_record_unavailable"));
  });
  if (items.length !== refs.length || items.some((item, i) => !item?.reference || referenceKey(item.reference) !== referenceKey(refs[i]))) {
    throw new OperationError(t("content_record_unavailable"));
  }
  if (items.some((item) => !revealTest(item))) throw new OperationError(t("content_private_selection"));
  const collected = await collectCopy(items, mode);
  if (!collected) throw new OperationError(t("content_group_nothing_to_copy"));
  const written = await writeClipboardText({ text: collected.text, captureId: null });
  if (written !== false) notify("success", t("content_copied_count", collected.count));
}

// ---- delete ----

export interface DeleteWithFilesAnswer {
  removedIds?: string[];
  deletedFiles?: number | string[];
  keptFiles?: number | string[];
  fileErrors?: string[];
}

const countOf = (value: unknown) => (Array.isArray(value) ? value.length : typeof value === "number" ? value : 0);

/** The report of a delete with files: the text and whether it is a warning. */
export function deleteReport(answer: DeleteWithFilesAnswer, t: Translator): { text: string; warning: boolean } {
  const removed = Array.isArray(answer.removedIds) ? answer.removedIds.length : 0;
  const errors = Array.isArray(answer.fileErrors) ? answer.fileErrors : [];
  if (errors.length > 0) {
    const changed = errors.every((e) => String(e).includes("与入队身份不一致"));
    return { text: t(changed ? "history_delete_files_changed" : "history_delete_files_partial", removed), warning: true };
  }
  const deleted = countOf(answer.deletedFiles);
  const kept = countOf(answer.keptFiles);
  if (kept > 0) return { text: t("history_delete_files_kept", removed, deleted, kept), warning: false };
  return { text: t("history_delete_files_done", removed, deleted), warning: false };
}

/** Shows the report of a delete with files; file problems offer the file cleanup. */
export function showDeleteReport(answer: DeleteWithFilesAnswer, t: Translator): void {
  const report = deleteReport(answer, t);
  if (report.warning) {
    notifyWithLink("warning", report.text, t("history_delete_open_cleanup"), openFileCleanup, { key: "content-delete-files", durationMs: 8000 });
  } else notify("success", report.text);
}

export type PreDeleteHook = (ids: string[]) => Promise<{ release: () => void } | null>;

/** Deletes one record, with its files when asked; returns false when the hook refused. */
export async function deleteRecord(item: ContentItem, withFiles: boolean, t: Translator, preDelete?: PreDeleteHook): Promise<boolean> {
  const { reference } = item;
  let hold: { release: () => void } | null = null;
  if (reference.kind === "ocr" && preDelete) {
    hold = await preDelete([reference.id]);
    if (!hold) return false;
  }
  try {
    if (withFiles) {
      const answer =
        (await deleteRecordsWithFiles({
          kind: reference.kind === "path_ref" ? "path" : reference.kind,
          ids: [reference.id],
        })) ?? {};
      showDeleteReport(answer, t);
    } else {
      const targets = changeTargets([reference], ["record"]);
      if (reference.kind === "ocr") await reviewedWrite(deleteHistoryRecords, { ids: [reference.id] }, targets, t);
      else if (reference.kind === "paste") await reviewedWrite(deletePasteSnippet, { path: item.record.path }, targets, t);
      else await reviewedWrite(deletePathReference, { id: reference.id, deleteBackup: false }, targets, t);
    }
    broadcastContentChange([reference]);
    return true;
  } finally {
    hold?.release();
  }
}

/** The text a view shows for a failed action; nothing for a cancelled AI review. */
export function actionFailureText(error: unknown, t: Translator): string | null {
  if (isCancellation(error)) return null;
  return t("content_operation_failed_detail", errorText(error));
}

// ---- single-record helpers of the menus ----

/** Puts a record's image on the clipboard. */
export async function copyRecordImage(item: ContentItem, t: Translator): Promise<void> {
  const path = recordFilePath(item);
  if (!path) throw new OperationError(t("content_record_unavailable"));
  const assetFilePk = typeof item.record.imageAssetFilePk === "number" ? item.record.imageAssetFilePk : null;
  await copyImageToClipboard({ path, assetFilePk, captureId: null });
  notify("success", t("content_copied_count", 1));
}

/** Opens the folder that holds a record's file. */
export async function revealRecordFile(item: ContentItem, t: Translator): Promise<void> {
  const path = recordFilePath(item);
  if (!path) throw new OperationError(t("content_record_unavailable"));
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  await openFolder({ path: cut > 0 ? path.slice(0, cut) : path });
}

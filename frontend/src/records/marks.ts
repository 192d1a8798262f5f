// Favourite, archive and pin changes of a scope of records, each with its undo, and the
// commands behind them.
import { command, ErrorCodes, hasErrorCode } from "../ipc";
import type { Translator } from "../i18n/catalogue";
import { errorText, shownErrorText } from "../feedback/failureNotice";
import { CONTENT_KINDS, changeTargets, distinctReferences, idsByKind, isContentKind, referenceKey, type ContentRecord, type RecordKind, type ContentReference } from "./reference";
import { queryRecordPins, readPinList, type PinEntry, type PinScope, reorderRecordPins as reorderPins, setRecordPin as setPin, setRecordSelectionPins, undoHistoryUnpin, unpinHistoryRecords, type PinChange } from "./pins";
import { closeUndoToast, notify, showUndoToast } from "./feedback";
import { broadcastContentChange } from "./reads";
import { type AiReview, OperationError, reviewedWrite } from "./reviewedWrite";

let archivedListener: (references: readonly ContentReference[]) => void = () => {};
/** What the window does with records just archived (the main window closes their previews). */
export function onRecordsArchived(listener: (references: readonly ContentReference[]) => void): void {
  archivedListener = listener;
}

const setContentFavorite = command<
  { references: ContentReference[]; favorite: boolean; group: { id: string; revision: string } | null; undo: unknown } & AiReview,
  FavoriteChange[]
>("set_content_favorite");
const setContentArchive = command<{ references: ContentReference[]; archived: boolean } & AiReview, ArchiveAnswer | null>("set_content_archive");
const undoContentArchive = command<{ undoToken: string }, null>("undo_content_archive");
// A favorite change answers the record as it is now (favoritedAt left out when unset).
type FavoriteArgs = { recordId: string; favorite: boolean } & Partial<AiReview>;
export const setHistoryFavorite = command<FavoriteArgs, ContentRecord | null>("set_history_favorite");
export const setPasteFavorite = command<FavoriteArgs, ContentRecord | null>("set_paste_favorite");
export const setPathReferenceFavorite = command<FavoriteArgs, ContentRecord | null>("set_path_reference_favorite");
const FAVORITE_COMMAND: Record<RecordKind, (args: FavoriteArgs) => Promise<unknown>> = {
  ocr: setHistoryFavorite,
  paste: setPasteFavorite,
  path_ref: setPathReferenceFavorite,
};

function pinsChanged(kind: RecordKind, scope: string): void {
  window.dispatchEvent(new CustomEvent("tessmark:record-pins-changed", { detail: { kind, scope } }));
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
export async function restorePins(kind: RecordKind, scope: PinScope, earlier: readonly PinEntry[], ids: readonly string[]): Promise<PinEntry[]> {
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
      errorText: (error) => t("favorite_update_failed", shownErrorText(t, error)),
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
  kind: RecordKind;
  recordIds: string[];
  pins: PinEntry[];
  times: unknown[];
}

/** The answer of set_content_favorite: a list of per-kind changes; malformed entries are skipped. */
export function readFavoriteChanges(answer: unknown): FavoriteChange[] {
  if (!Array.isArray(answer)) return [];
  const out: FavoriteChange[] = [];
  for (const entry of answer) {
    const e = entry as { kind?: unknown; recordIds?: unknown; pins?: unknown; times?: unknown } | null;
    if (!e || typeof e.kind !== "string" || !isContentKind(e.kind) || !Array.isArray(e.recordIds)) continue;
    let pins: PinEntry[] = [];
    try {
      pins = readPinList(e.pins ?? []);
    } catch {
      pins = [];
    }
    out.push({
      kind: e.kind as RecordKind,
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

function pinsBeforeOf(changes: readonly FavoriteChange[], kind: RecordKind): PinEntry[] {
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
    for (const kind of CONTENT_KINDS) pinsChanged(kind, "favorites");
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
    errorText: (error) => (hasErrorCode(error, ErrorCodes.content_organization_changed) ? t("content_organization_changed") : t("favorite_update_failed", shownErrorText(t, error))),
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
  kind: RecordKind;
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
  if (archived) archivedListener([...changed, ...auto]);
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
  const order: RecordKind[] = [];
  for (const reference of references) if (!order.includes(reference.kind)) order.push(reference.kind);
  groups.sort((a, b) => order.indexOf(a.kind) - order.indexOf(b.kind));
  const errors: string[] = [];
  const done: Array<{ kind: RecordKind; ids: string[]; answer: PinChange }> = [];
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
    errorText: (error) => t("content_pin_update_failed", shownErrorText(t, error)),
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

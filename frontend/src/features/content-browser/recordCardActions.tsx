// The actions a record's card offers in the combined list (its toolbar and "more" menu, and
// the preview's): what the record's kind, state and group allow.
import { PushpinFilled, PushpinOutlined, StarFilled, StarOutlined } from "@ant-design/icons";
import type { RefObject } from "react";
import type { Translator } from "../../i18n/catalogue";
import { recogniseRecords, type RecognisableRecord } from "../../recognition";
import { requestRecordNote } from "../../record-lists";
import {
  canCopyImage, copyRecordImage, copyScope, hasCopyableText, isArchived, isFavorite, isPastedText, mutateContentGroup, NOTE_TAG, recordFilePath,
  revealRecordFile, setRecordFavorite, setScopeArchive, setScopePins, type ContentItem, type ContentPageItem,
} from "../../records";
import { isConcealed, type CardAction } from "./RecordCard";
import type { ActionRunner } from "./useActionRunner";
import type { useBrowserListState } from "./useBrowserListState";

export const asRecognisable = (item: ContentItem): RecognisableRecord => ({ ...item.record, id: item.reference.id });

/** The pin scope of a list scope: the full list pins as the history does. */
export const pinScopeOf = (scope: string) => (scope === "all" ? "history" : (scope as "history" | "archive" | "favorites"));

export interface RecordActionContext {
  t: Translator;
  scope: string;
  rows: ContentPageItem[];
  groups: ReturnType<typeof useBrowserListState>["groups"];
  missing: (item: ContentItem) => boolean;
  runAction: ActionRunner["runAction"];
  scrollRef: RefObject<HTMLDivElement | null>;
  onOpenResult?: (item: ContentItem, order: ContentItem[]) => void;
  selectFrom: (row: ContentPageItem) => void;
  askDeleteRow: (row: ContentPageItem, item: ContentItem) => void;
}

export function recordCardActions(context: RecordActionContext, row: ContentPageItem, item: ContentItem): CardAction[] {
  const { t, scope, rows, groups, runAction, scrollRef } = context;
  const concealed = isConcealed(item);
  const fileMissing = context.missing(item);
  const favorite = isFavorite(item.record);
  const archived = isArchived(item.record);
  const actions: CardAction[] = [];
  const pinScope = pinScopeOf(scope);
  const pinAllowed = pinScope === "archive" ? archived : pinScope === "favorites" ? favorite : true;
  if (item.reference.kind === "ocr" && context.onOpenResult) {
    const order = rows.flatMap((r) => (r.record && !r.groupId && r.record.reference.kind === "ocr" ? [r.record] : []));
    actions.push({ key: "open", label: t("content_view_ocr_result"), run: () => context.onOpenResult?.(item, order) });
  }
  if (pinAllowed) {
    actions.push({
      key: "pin",
      label: row.pinned ? t("bulk_unpin_n", 1) : t("bulk_pin_n", 1),
      icon: row.pinned ? <PushpinFilled /> : <PushpinOutlined />,
      run: () => void runAction(() => setScopePins([item.reference], pinScope, !row.pinned, t)),
    });
  }
  actions.push({
    key: "favorite",
    label: favorite ? t("favorite_remove") : t("favorite_add"),
    icon: favorite ? <StarFilled /> : <StarOutlined />,
    run: () => void runAction(() => setRecordFavorite(item.reference, !favorite, t)),
  });
  if (canCopyImage(item)) {
    actions.push({ key: "copy-image", label: t("copy_image_to_clipboard"), divider: true, disabled: concealed || fileMissing, run: () => void runAction(() => copyRecordImage(item, t)) });
  }
  if (hasCopyableText(item)) {
    actions.push({ key: "copy-content", label: t("copy_content"), disabled: concealed, run: () => void runAction(() => copyScope([item.reference], "text", t, () => true)) });
  }
  if (recordFilePath(item)) {
    actions.push({ key: "copy-path", label: t("content_copy_paths"), disabled: concealed, run: () => void runAction(() => copyScope([item.reference], "paths", t, () => true)) });
    actions.push({ key: "reveal-file", label: t("record_reveal_file"), disabled: concealed || fileMissing, run: () => void runAction(() => revealRecordFile(item, t)) });
  }
  if (isPastedText(item)) {
    const edit = (mode: "edit" | "versions") => window.dispatchEvent(new CustomEvent("tessmark:paste-text-edit-request", { detail: { recordId: item.reference.id, mode } }));
    actions.push({ key: "edit-text", label: t("paste_menu_edit"), disabled: concealed, run: () => edit("edit") });
    if (Number(item.record.versionCount ?? 0) > 0) actions.push({ key: "versions", label: t("paste_menu_versions"), disabled: concealed, run: () => edit("versions") });
  }
  const cardElement = () => scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(row.key)}"]`) ?? null;
  const note = (mode: "view" | "edit") => requestRecordNote({ kind: item.reference.kind, recordId: item.reference.id, mode, trigger: "toolbar", recordElement: cardElement() });
  if ((item.record.tagIds ?? []).includes(NOTE_TAG)) {
    actions.push({ key: "note-view", label: t("record_note_view"), run: () => note("view") });
  }
  actions.push({
    key: "note-edit",
    label: (item.record.tagIds ?? []).includes(NOTE_TAG) ? t("record_note_edit") : t("record_note_add"),
    run: () => note("edit"),
  });
  if (item.reference.kind === "ocr" && recordFilePath(item)) {
    actions.push({
      key: "recognize",
      label: t("content_recognize"),
      disabled: concealed || fileMissing,
      run: () => void recogniseRecords([asRecognisable(item)], false),
    });
  }
  actions.push({
    key: "archive",
    label: archived ? t("content_restore") : t("content_archive"),
    divider: true,
    run: () => void runAction(() => setScopeArchive([item.reference], !archived, t)),
  });
  actions.push({
    key: "select",
    label: t("content_select_record"),
    run: () => context.selectFrom(row),
  });
  const group = row.groupId ? groups?.get(row.groupId) : item.groupId ? groups?.get(item.groupId) : undefined;
  if (group && group.members.length > 1) {
    actions.push({
      key: "remove-from-group",
      label: t("content_remove_current"),
      run: () => void runAction(() => mutateContentGroup({ action: "remove", groupId: group.id, revision: group.revision, member: item.reference }, group, t)),
    });
  }
  if (!row.pinned) {
    actions.push({ key: "delete", label: t("delete"), danger: true, divider: true, run: () => context.askDeleteRow(row, item) });
  }
  return actions;
}

// What the selection toolbar offers for the selected records and groups, and making a content
// group from the selection.
import type { Translator } from "../../i18n/catalogue";
import { recogniseRecords } from "../../recognition";
import { createRefusal, defaultGroupName } from "../../grouping";
import {
  copyScope, hasCopyableText, isArchived, isFavorite, mutateContentGroup, notify, recordFilePath, referenceKey, setScopeArchive, setScopeFavorite,
  setScopePins, type ContentItem, type ContentPageItem, type ContentReference, type ScopeCopyMode,
} from "../../records";
import { isConcealed } from "./RecordCard";
import { asRecognisable, pinScopeOf } from "./recordCardActions";
import type { ToolbarAction } from "./recordToolbar";
import type { ActionRunner } from "./useActionRunner";
import type { useBrowserListState } from "./useBrowserListState";

export interface SelectionContext {
  t: Translator;
  scope: string;
  groups: ReturnType<typeof useBrowserListState>["groups"];
  groupsFailed: boolean;
  /** The selected references, and the record of each where the list holds it (null where not). */
  refs: ContentReference[];
  selectedItems: Array<ContentItem | null>;
  /** The list's rows (pinned included) that are selected. */
  selectedRows: ContentPageItem[];
  usable: boolean;
  busy: boolean;
  runAction: ActionRunner["runAction"];
  leaveSelectMode: () => void;
  askDelete: (items: ContentItem[]) => void;
  openBatchTags: () => void;
  chooseGroup: () => void;
}

/** Makes a group of the selection, or says why it cannot. */
export function createGroupFromSelection(context: SelectionContext): void {
  const { t, groups, refs, selectedItems } = context;
  const grouped = new Set<string>();
  for (const group of groups?.values() ?? []) for (const member of group.members) grouped.add(referenceKey(member));
  const candidates = refs.map((reference, i) => ({
    reference,
    grouped: grouped.has(referenceKey(reference)),
    hasImageFile: selectedItems[i] ? reference.kind !== "ocr" || !!recordFilePath(selectedItems[i]!) : false,
  }));
  const refusal = createRefusal(candidates, groups !== null && !context.groupsFailed);
  if (refusal) {
    const key = refusal === "already_grouped" ? "image_group_already_grouped" : refusal === "not_loaded" ? "content_group_load_failed" : refusal === "missing_image" ? "image_group_record_unavailable" : "image_group_invalid_members";
    notify("error", t(key));
    return;
  }
  void context.runAction(async () => {
    const name = defaultGroupName([...(groups?.values() ?? [])].map((g) => g.name), t);
    await mutateContentGroup({ action: "create", name, members: refs }, null, t);
    notify("success", t("image_group_created"));
    context.leaveSelectMode();
  });
}

export function selectionToolbarActions(context: SelectionContext): ToolbarAction[] {
  const { t, refs, runAction } = context;
  const items = context.selectedItems.filter((item): item is ContentItem => item !== null);
  // Image records of the selection that can be recognised: shown, with their file.
  const recognisable = items.filter((item) => item.reference.kind === "ocr" && !isConcealed(item) && recordFilePath(item) !== null);
  const anyNotFavorite = items.some((item) => !isFavorite(item.record));
  const anyNotArchived = items.some((item) => !isArchived(item.record));
  const anyUnpinned = context.selectedRows.some((row) => !row.pinned) || context.selectedRows.length === 0;
  const disabled = !context.usable || context.busy;
  const copy = (mode: ScopeCopyMode) => () => void runAction(() => copyScope(refs, mode, t));
  return [
    { key: "copy-content", label: t("content_copy_mixed"), disabled, run: copy("mixed") },
    ...(items.some(hasCopyableText) ? [{ key: "copy-text", label: t("content_copy_text"), disabled, run: copy("text") }] : []),
    ...(items.some((item) => recordFilePath(item)) ? [{ key: "copy-path", label: t("content_copy_paths"), disabled, run: copy("paths") }] : []),
    { key: "group", label: t("content_group_draft_commit_create"), disabled: disabled || refs.length < 2, run: () => createGroupFromSelection(context) },
    { key: "tags", label: t("tag_batch_title"), disabled, run: context.openBatchTags },
    ...(recognisable.length > 0
      ? [{ key: "recognize", label: t("content_recognize_selected"), disabled, run: () => void recogniseRecords(recognisable.map(asRecognisable), true) }]
      : []),
    { key: "delete", label: t("bulk_delete_n", refs.length), danger: true, disabled, run: () => context.askDelete(items) },
    {
      key: "favorite",
      label: anyNotFavorite ? t("content_favorite_selected") : t("content_unfavorite_selected"),
      disabled,
      run: () => void runAction(() => setScopeFavorite(refs, anyNotFavorite, t)),
    },
    {
      key: "pin",
      label: anyUnpinned ? t("bulk_pin_n", refs.length) : t("bulk_unpin_n", refs.length),
      disabled,
      run: () => void runAction(() => setScopePins(refs, pinScopeOf(context.scope), anyUnpinned, t)),
    },
    {
      key: "archive",
      label: anyNotArchived ? t("content_archive_selected") : t("content_restore_selected"),
      disabled,
      run: () => void runAction(() => setScopeArchive(refs, anyNotArchived, t)),
    },
    { key: "choose-group", label: t("image_group_choose_target"), disabled, run: context.chooseGroup },
  ];
}

// The combined content list: image records, pasted content and file references together,
// newest first, pinned items in a strip above, each content group once as a group row. The list
// state, the selection and the keyboard are hooks of their own; here the actions on records and
// the selection, deletion, peeking and opening, and the list's layout.
import { PushpinFilled, PushpinOutlined, StarFilled, StarOutlined } from "@ant-design/icons";
import { Alert, Button, Spin } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useNavigationLock } from "../../state/navigationLock";
import { recogniseRecords, type RecognisableRecord } from "../../recognition";

import { DeleteConfirm, type DeleteRequest } from "../../record-lists/DeleteConfirm";
import { rowMembers, rowNumber } from "../../record-lists/listRules";
import { requestRecordNote, leavePreview, peekPreview, pinPreview, PEEK_DELAY_MS, type PreviewTarget } from "../../record-lists";
import { AddToGroupPicker, GroupDraftBar, PinnedStrip, createRefusal, defaultGroupName, inGroupOrder, reorderedMembers } from "../../grouping";
import type { MenuItem } from "../../record-lists";
import { isConcealed, RecordCard, type CardAction } from "./RecordCard";
import { ContentPreviewOverlay, previewTarget } from "./ContentPreviewOverlay";
import { openGroupPreview } from "./groupPreview";
import { splitToolbar, toolbarLayout, type ToolbarAction, type ToolbarKind } from "./recordToolbar";
import { ToolbarCustomizeDialog } from "./ToolbarCustomizeDialog";
import { ContentBrowserBar } from "./ContentBrowserBar";
import { GroupLoadFailed, GroupRow } from "./GroupRow";
import { SelectionToolbar } from "./SelectionToolbar";
import { useBrowserKeyboard } from "./useBrowserKeyboard";
import { useBrowserListState } from "./useBrowserListState";
import { rowRefs, useBrowserSelection } from "./useBrowserSelection";
import "./content-browser.css";
import { type ScopeCopyMode, actionFailureText, copyRecordImage, copyScope, deleteRecord, broadcastContentChange, mutateContentGroup, revealRecordFile, setRecordFavorite, setScopeArchive, setScopeFavorite, setScopePins, type ContentPageItem, canCopyImage, hasCopyableText, isArchived, isFavorite, isPastedText, NOTE_TAG, recordFilePath, recordLabel, referenceKey, type ContentItem, type RecordKind, type ContentReference, announcePinsChanged, reorderRecordPins, notify, useContentOperationsHost, guardedDelete } from "../../records";
import { useSettings } from "../../app-settings";

export interface ContentBrowserListProps {
  t: Translator;
  active?: boolean;
  scope?: string;
  groupsOnly?: boolean;
  blurred?: boolean;
  onChooseSource?: () => void;
  /** Opens a record in the detail view (keyboard moves and clicks outside multi-select); by default the detail pane over the left pane. */
  onOpen?: (item: ContentItem) => void;
  /** Shows an image record in the result view, where the window has one ("View OCR result"). */
  onOpenResult?: (item: ContentItem, order: ContentItem[]) => void;
}

/** Rows on each side of a peeked or opened record in the detail pane's strip. */
const PEEK_NEIGHBOURS = 5;

const DELETE_SETTING: Record<RecordKind, string> = {
  ocr: "delete_ocr_files_immediately",
  paste: "delete_paste_files_immediately",
  path_ref: "delete_path_files_immediately",
};

const asRecognisable = (item: ContentItem): RecognisableRecord => ({ ...item.record, id: item.reference.id });

export default function ContentBrowserList(props: ContentBrowserListProps) {
  const { t } = props;
  useContentOperationsHost();
  const active = props.active ?? true;
  const scope = props.scope ?? "history";
  const { settings } = useSettings();
  const scrollRef = useRef<HTMLDivElement>(null);

  const state = useBrowserListState({ active, scope, groupsOnly: props.groupsOnly, scrollRef });
  const { filters, list, contentRevision, groups, groupsFailed, expanded, setExpanded, members, setMembers, pinnedRows, rows, pinnedCount, total, missing } = state;
  const { search, includeArchived, groupsOnly, setTagIds, filtersActive, clearFilters } = filters;

  // ---- actions: one at a time ----
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // While an action runs the workspace cannot be switched away from it.
  useNavigationLock(busy);
  const runAction = useCallback(
    async (work: () => Promise<unknown>) => {
      if (busyRef.current) {
        notify("warning", t("content_operation_unavailable"));
        return;
      }
      busyRef.current = true;
      setBusy(true);
      try {
        await work();
      } catch (error) {
        const text = actionFailureText(error, t);
        if (text) notify("error", text, { durationMs: 5000 });
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [t],
  );

  // ---- selection ----
  const selection = useBrowserSelection({
    showsArchived: scope !== "history" || includeArchived,
    items: list.items,
    rows,
    identity: list.identity,
    contentRevision,
    scrollRef,
  });
  const { selectMode, setSelectMode, selected, setSelected, isRowSelected, withRows, toggleRow, selectFrom, leaveSelectMode, selectedItems, selectionUsable } = selection;
  const { toolbarPinned, onPointerDown, takeSwallowedClick } = selection;

  const [customizing, setCustomizing] = useState<ToolbarKind | null>(null);
  const addTagFilter = useCallback((tagId: string) => setTagIds((ids) => (ids.includes(tagId) ? ids : [...ids, tagId])), []);

  // ---- groups from a selection ----
  const [choosingGroup, setChoosingGroup] = useState(false);
  const groupedKeys = useMemo(() => {
    const keys = new Set<string>();
    for (const group of groups?.values() ?? []) for (const member of group.members) keys.add(referenceKey(member));
    return keys;
  }, [groups]);
  const createGroupFromSelection = () => {
    const refs = [...selected.values()];
    const candidates = refs.map((reference, i) => ({
      reference,
      grouped: groupedKeys.has(referenceKey(reference)),
      hasImageFile: selectedItems[i] ? reference.kind !== "ocr" || !!recordFilePath(selectedItems[i]!) : false,
    }));
    const refusal = createRefusal(candidates, groups !== null && !groupsFailed);
    if (refusal) {
      const key = refusal === "already_grouped" ? "image_group_already_grouped" : refusal === "not_loaded" ? "content_group_load_failed" : refusal === "missing_image" ? "image_group_record_unavailable" : "image_group_invalid_members";
      notify("error", t(key));
      return;
    }
    void runAction(async () => {
      const name = defaultGroupName([...(groups?.values() ?? [])].map((g) => g.name), t);
      await mutateContentGroup({ action: "create", name, members: refs }, null, t);
      notify("success", t("image_group_created"));
      leaveSelectMode();
    });
  };

  // Pinned items move within their kind: the pin order is kept per kind.
  const reorderPinned = (keys: string[]) =>
    void runAction(async () => {
      const byKey = new Map(pinnedRows.map((row) => [row.key, row]));
      for (const kind of ["ocr", "paste", "path_ref"] as RecordKind[]) {
        const before = pinnedRows.filter((row) => !row.groupId && row.record?.reference.kind === kind).map((row) => row.record!.reference.id);
        const after = keys.map((key) => byKey.get(key)).filter((row) => row && !row.groupId && row.record?.reference.kind === kind).map((row) => row!.record!.reference.id);
        if (after.join("\n") === before.join("\n")) continue;
        await reorderRecordPins(kind, bulkScope, after);
        announcePinsChanged(kind, bulkScope);
      }
      broadcastContentChange(pinnedRows.flatMap((row) => rowRefs(row)));
    });

  // ---- deletion ----
  const [deleteRequest, setDeleteRequest] = useState<DeleteRequest | null>(null);
  const filesFor = (kind: RecordKind) => (settings as Record<string, unknown>)[DELETE_SETTING[kind]] === true;
  const focusAfterDelete = useRef<{ key: string; index: number } | null>(null);
  const askDelete = (items: ContentItem[], anchor: () => HTMLElement | null) => {
    const kinds = new Set(items.map((item) => item.reference.kind));
    const files: boolean | "mixed" = kinds.size > 1 ? "mixed" : filesFor(items[0].reference.kind);
    const byKey = new Map(items.map((item) => [referenceKey(item.reference), item]));
    setDeleteRequest({
      candidates: items.map((item) => ({
        key: referenceKey(item.reference),
        favorite: isFavorite(item.record),
        versions: isPastedText(item) ? Number(item.record.versionCount ?? 0) || 0 : 0,
      })),
      files,
      anchor,
      run: async (keys) => {
        if (busyRef.current) throw t("content_operation_unavailable");
        busyRef.current = true;
        setBusy(true);
        try {
          // The main window's hook is asked once for all image records; a refusal deletes nothing.
          const imageIds = keys.flatMap((key) => (byKey.get(key)!.reference.kind === "ocr" ? [byKey.get(key)!.reference.id] : []));
          const ran = await guardedDelete(imageIds, t, async () => {
            for (const key of keys) {
              const item = byKey.get(key)!;
              await deleteRecord(item, filesFor(item.reference.kind), t);
              setSelected((current) => {
                if (!current.has(key)) return current;
                const next = new Map(current);
                next.delete(key);
                return next;
              });
            }
          });
          if (!ran) throw t("content_operation_unavailable");
        } finally {
          busyRef.current = false;
          setBusy(false);
        }
      },
    });
  };

  // ---- per-record actions ----
  // One layout object per kind while the preference holds, so cards keep equal props.
  const toolbarPreferences = (settings as Record<string, unknown>).record_toolbar_preferences;
  const layouts = useMemo(
    () => ({
      ocr: toolbarLayout(toolbarPreferences, "ocr"),
      paste: toolbarLayout(toolbarPreferences, "paste"),
      path_ref: toolbarLayout(toolbarPreferences, "path_ref"),
    }),
    [toolbarPreferences],
  );
  const recordActions = (row: ContentPageItem, item: ContentItem): CardAction[] => {
    const concealed = isConcealed(item);
    const fileMissing = missing(item);
    const favorite = isFavorite(item.record);
    const archived = isArchived(item.record);
    const actions: CardAction[] = [];
    const pinScope = scope === "all" ? "history" : (scope as "history" | "archive" | "favorites");
    const pinAllowed = pinScope === "archive" ? archived : pinScope === "favorites" ? favorite : true;
    if (item.reference.kind === "ocr" && props.onOpenResult) {
      const order = rows.flatMap((r) => (r.record && !r.groupId && r.record.reference.kind === "ocr" ? [r.record] : []));
      actions.push({ key: "open", label: t("content_view_ocr_result"), run: () => props.onOpenResult?.(item, order) });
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
      run: () => selectFrom(row),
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
      actions.push({
        key: "delete",
        label: t("delete"),
        danger: true,
        divider: true,
        run: () => {
          const at = rows.findIndex((r) => r.key === row.key);
          focusAfterDelete.current = { key: row.key, index: at };
          askDelete([item], () => {
            const card = scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(row.key)}"]`);
            return card?.querySelector<HTMLElement>("[data-action='delete']") ?? card?.querySelector<HTMLElement>("[data-action='more']") ?? null;
          });
        },
      });
    }
    return actions;
  };

  // ---- bulk actions ----
  const bulkRefs = [...selected.values()];
  const bulkItems = selectedItems.filter((item): item is ContentItem => item !== null);
  // Image records of the selection that can be recognised: shown, with their file.
  const recognisable = bulkItems.filter((item) => item.reference.kind === "ocr" && !isConcealed(item) && recordFilePath(item) !== null);
  const anyNotFavorite = bulkItems.some((item) => !isFavorite(item.record));
  const anyNotArchived = bulkItems.some((item) => !isArchived(item.record));
  const selectedRowsPinned = list.items.filter((row) => isRowSelected(row));
  const anyUnpinned = selectedRowsPinned.some((row) => !row.pinned) || selectedRowsPinned.length === 0;
  const bulkScope = scope === "all" ? "history" : (scope as "history" | "archive" | "favorites");

  // The selection's actions, inline or under "more" by the user's selection toolbar preference.
  const [batchTagRequest, setBatchTagRequest] = useState(0);
  const bulkDisabled = !selectionUsable || busy;
  const bulkCopy = (mode: ScopeCopyMode) => () => void runAction(() => copyScope(bulkRefs, mode, t));
  const selectionActions: ToolbarAction[] = [
    { key: "copy-content", label: t("content_copy_mixed"), disabled: bulkDisabled, run: bulkCopy("mixed") },
    ...(bulkItems.some(hasCopyableText) ? [{ key: "copy-text", label: t("content_copy_text"), disabled: bulkDisabled, run: bulkCopy("text") }] : []),
    ...(bulkItems.some((item) => recordFilePath(item)) ? [{ key: "copy-path", label: t("content_copy_paths"), disabled: bulkDisabled, run: bulkCopy("paths") }] : []),
    { key: "group", label: t("content_group_draft_commit_create"), disabled: bulkDisabled || selected.size < 2, run: createGroupFromSelection },
    { key: "tags", label: t("tag_batch_title"), disabled: bulkDisabled, run: () => setBatchTagRequest((n) => n + 1) },
    ...(recognisable.length > 0
      ? [{ key: "recognize", label: t("content_recognize_selected"), disabled: bulkDisabled, run: () => void recogniseRecords(recognisable.map(asRecognisable), true) }]
      : []),
    {
      key: "delete",
      label: t("bulk_delete_n", selected.size),
      danger: true,
      disabled: bulkDisabled,
      run: () => askDelete(bulkItems, () => scrollRef.current?.querySelector<HTMLElement>("[data-bulk='delete'], [data-bulk='more']") ?? scrollRef.current ?? null),
    },
    {
      key: "favorite",
      label: anyNotFavorite ? t("content_favorite_selected") : t("content_unfavorite_selected"),
      disabled: bulkDisabled,
      run: () => void runAction(() => setScopeFavorite(bulkRefs, anyNotFavorite, t)),
    },
    {
      key: "pin",
      label: anyUnpinned ? t("bulk_pin_n", selected.size) : t("bulk_unpin_n", selected.size),
      disabled: bulkDisabled,
      run: () => void runAction(() => setScopePins(bulkRefs, bulkScope, anyUnpinned, t)),
    },
    {
      key: "archive",
      label: anyNotArchived ? t("content_archive_selected") : t("content_restore_selected"),
      disabled: bulkDisabled,
      run: () => void runAction(() => setScopeArchive(bulkRefs, anyNotArchived, t)),
    },
    { key: "choose-group", label: t("image_group_choose_target"), disabled: bulkDisabled, run: () => setChoosingGroup(true) },
  ];
  const { inline: selectionInline, more: selectionMore } = splitToolbar(selectionActions, toolbarLayout(toolbarPreferences, "selection"));

  // ---- peek and open ----
  // Rows by key as last drawn (member rows of expanded groups included), for hover and focus.
  const drawnRows = useRef(new Map<string, ContentPageItem>());
  drawnRows.current = new Map();
  const neighbours = (row: ContentPageItem): PreviewTarget[] => {
    const at = rows.findIndex((r) => r.key === row.key);
    const around = at < 0 ? [row] : rows.slice(Math.max(0, at - PEEK_NEIGHBOURS), at + PEEK_NEIGHBOURS + 1);
    return around.flatMap((r) => (r.record && !r.groupId && !isConcealed(r.record) ? [previewTarget(r.record)] : []));
  };
  const peekRow = (row: ContentPageItem, now: boolean) => {
    if (!row.record || row.groupId || isConcealed(row.record) || props.blurred) return leavePreview();
    peekPreview(previewTarget(row.record), neighbours(row), now ? 0 : PEEK_DELAY_MS);
  };
  const openRow = (row: ContentPageItem) => {
    const item = row.record;
    if (!item) return;
    if (props.onOpen) return props.onOpen(item);
    if (isConcealed(item) || props.blurred) return;
    pinPreview(previewTarget(item), neighbours(row));
  };
  const openGroup = (groupId: string) => {
    if (!props.onOpen) openGroupPreview(groupId);
  };
  const hovered = useRef<string | null>(null);
  const onPointerOver = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.pointerType === "touch") return;
    const key = (event.target as HTMLElement).closest<HTMLElement>("[data-row-key]")?.dataset.rowKey ?? null;
    if (key === hovered.current) return;
    hovered.current = key;
    const row = key ? drawnRows.current.get(key) : undefined;
    if (row) peekRow(row, false);
    else leavePreview();
  };
  const onPointerLeave = () => {
    hovered.current = null;
    leavePreview();
  };
  const previewItem = useCallback((target: PreviewTarget): ContentItem | null => {
    for (const row of latestItems.current) {
      if (row.record && row.record.reference.kind === target.kind && row.record.reference.id === target.id) return row.record;
    }
    return null;
  }, []);
  const latestItems = useRef(list.items);
  latestItems.current = list.items;
  const previewActions = (item: ContentItem): CardAction[] => {
    const row = list.items.find((r) => r.record && !r.groupId && r.record.reference.kind === item.reference.kind && r.record.reference.id === item.reference.id);
    // A record that left the list offers what needs no row: copying, revealing, notes.
    const actions = row ? recordActions(row, item) : recordActions({ key: "", groupId: null, record: item, pinned: false } as ContentPageItem, item);
    return row ? actions : actions.filter((a) => !["pin", "select", "delete", "remove-from-group", "archive"].includes(a.key));
  };

  const activate = (row: ContentPageItem, event: MouseEvent | null) => {
    if (takeSwallowedClick()) return;
    if (event && (event.target as HTMLElement).closest("button, input, label, a, .content-card-tags, .content-card-actions")) return;
    if (selectMode) {
      if (!row.pinned) toggleRow(row, !!event?.shiftKey);
      return;
    }
    if (row.groupId) {
      setExpanded((current) => {
        const next = new Set(current);
        if (next.has(row.groupId!)) next.delete(row.groupId!);
        else next.add(row.groupId!);
        return next;
      });
      return;
    }
    if (row.record) openRow(row);
  };
  const { focusKey, setFocusKey, region } = useBrowserKeyboard({
    active,
    searchRef: filters.searchRef,
    scrollRef,
    pinnedRows,
    rows,
    selectMode,
    dialogOpen: deleteRequest !== null,
    leaveSelectMode,
    openGroup,
    openRow,
  });

  // After a delete dialog closes the focus goes back to the anchor, else the next row.
  const closeDelete = (deleted: boolean) => {
    setDeleteRequest(null);
    const remembered = focusAfterDelete.current;
    focusAfterDelete.current = null;
    requestAnimationFrame(() => {
      const root = scrollRef.current;
      if (!root) return;
      const find = (key: string) => root.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`);
      let target: HTMLElement | null = remembered ? find(remembered.key) : null;
      if (deleted && remembered) {
        const nextRow = rows[remembered.index + 1] ?? rows[remembered.index];
        target = (nextRow && find(nextRow.key)) || root.querySelectorAll<HTMLElement>(".content-rows [data-row-key]")[remembered.index] || null;
      }
      (target ?? root).focus();
    });
  };

  // ---- load more: once per page key, also when it scrolls into view ----
  const moreRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = moreRef.current;
    if (!element || !list.nextCursor) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && !list.loading && !list.loadingMore) void list.loadMore();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [list.nextCursor, list.loading, list.loadingMore, list.loadMore]);

  // ---- stable card props ----
  // A card is drawn again only when its own data changes: its handlers and actions keep their
  // identity across renders and call the newest state through `latest` when used.
  const latest = useRef({ activate, recordActions, focusRow: (_row: ContentPageItem) => {}, customize: (_kind: RecordKind) => {} });
  latest.current = {
    activate,
    recordActions,
    focusRow: (row: ContentPageItem) => {
      setFocusKey(row.key);
      region.current = row.pinned ? "pins" : "rows";
      // A focused row is peeked at once (keyboard users get no hover pause).
      peekRow(row, true);
    },
    customize: setCustomizing,
  };
  const handlerCache = useRef(new WeakMap<ContentPageItem, { activate: (event: MouseEvent) => void; focus: () => void; customize: () => void }>());
  const handlersFor = (row: ContentPageItem) => {
    let handlers = handlerCache.current.get(row);
    if (!handlers) {
      handlers = {
        activate: (event: MouseEvent) => latest.current.activate(row, event),
        focus: () => latest.current.focusRow(row),
        customize: () => row.record && latest.current.customize(row.record.reference.kind),
      };
      handlerCache.current.set(row, handlers);
    }
    return handlers;
  };
  const canOpen = props.onOpenResult !== undefined;
  const actionContext = useMemo(() => ({ scope, canOpen, groups, t }), [scope, canOpen, groups, t]);
  const actionCache = useRef(new WeakMap<ContentPageItem, { context: object; missing: boolean; actions: CardAction[] }>());
  const actionsFor = (row: ContentPageItem, item: ContentItem, isMissing: boolean): CardAction[] => {
    const hit = actionCache.current.get(row);
    if (hit && hit.context === actionContext && hit.missing === isMissing) return hit.actions;
    const actions = recordActions(row, item).map((action) => ({
      ...action,
      run: () => latest.current.recordActions(row, item).find((fresh) => fresh.key === action.key)?.run(),
    }));
    actionCache.current.set(row, { context: actionContext, missing: isMissing, actions });
    return actions;
  };
  // Member rows of expanded groups are made here; the same member keeps its row object.
  const memberRowCache = useRef(new Map<string, { base: ContentPageItem; item: ContentItem; row: ContentPageItem }>());
  const memberRow = (base: ContentPageItem, item: ContentItem): ContentPageItem => {
    const key = `${base.key}/${referenceKey(item.reference)}`;
    const hit = memberRowCache.current.get(key);
    if (hit && hit.base === base && hit.item === item) return hit.row;
    const row = { ...base, key, groupId: null, record: item, pinned: false };
    memberRowCache.current.set(key, { base, item, row });
    return row;
  };

  // ---- rendering ----
  const renderCard = (row: ContentPageItem, number: number | null) => {
    const item = row.record!;
    const isMissing = missing(item);
    const handlers = handlersFor(row);
    drawnRows.current.set(row.key, row);
    return (
      <RecordCard
        key={row.key}
        rowKey={row.key}
        item={item}
        t={t}
        number={number}
        search={search}
        blurred={props.blurred === true}
        selectMode={selectMode && !row.pinned}
        selected={isRowSelected(row)}
        focused={focusKey === row.key || (focusKey === null && row === rows[0])}
        missing={isMissing}
        actions={actionsFor(row, item, isMissing)}
        layout={layouts[item.reference.kind]}
        disabled={busy}
        onActivate={handlers.activate}
        onFocus={handlers.focus}
        onCustomize={handlers.customize}
        onTagFilter={addTagFilter}
        inArchiveView={scope === "archive"}
      />
    );
  };

  // Members of an expanded group move by dragging or with Alt+Left/Right; the moved one keeps the focus.
  const [draggedMember, setDraggedMember] = useState<string | null>(null);
  const memberFocus = useRef<string | null>(null);
  const moveMember = (row: ContentPageItem, moving: ContentReference, target: ContentReference | undefined) => {
    const group = row.groupId ? groups?.get(row.groupId) : undefined;
    const next = group && target ? reorderedMembers(group.members, moving, target) : null;
    if (!group || !next) return;
    memberFocus.current = `${row.key}/${referenceKey(moving)}`;
    void runAction(async () => {
      await mutateContentGroup({ action: "reorder", groupId: group.id, revision: group.revision, members: next }, group, t);
      notify("success", t("image_group_order_saved"));
    });
  };
  useEffect(() => {
    const key = memberFocus.current;
    const card = key ? scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`) : null;
    if (!card) return;
    memberFocus.current = null;
    card.focus({ preventScroll: true });
  }, [members]);

  const renderGroup = (row: ContentPageItem, number: number | null) => {
    const group = row.groupId ? groups?.get(row.groupId) : undefined;
    // Members show in group order, whatever order the page answer gave them in.
    const matching = inGroupOrder(rowMembers(row), group?.members);
    const reorderable = !!group && !selectMode && !busy && matching.length > 1;
    const refs = rowRefs(row);
    const groupItems: MenuItem[] = [
      ...(props.onOpen ? [] : [{ key: "group-open", label: t("content_group_open"), onClick: () => openGroup(row.groupId!) }]),
      {
        key: "group-pin",
        label: t(row.pinned ? "image_group_unpin" : "image_group_pin"),
        disabled: busy,
        onClick: () => void runAction(() => setScopePins(refs, bulkScope, !row.pinned, t)),
      },
      {
        key: "group-select",
        label: t("content_group_select_members"),
        disabled: busy || row.pinned,
        onClick: () => selectFrom(row),
      },
      { key: "group-copy-mixed", label: t("content_copy_mixed"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "mixed", t)) },
      { key: "group-copy-text", label: t("image_group_copy_text"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "text", t)) },
      { key: "group-copy-paths", label: t("image_group_copy_paths"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "paths", t)) },
    ];
    return (
      <GroupRow
        key={row.key}
        t={t}
        row={row}
        group={group}
        number={number}
        matching={matching}
        menuItems={groupItems}
        busy={busy}
        open={expanded.has(row.groupId!)}
        loaded={members.get(row.groupId!)}
        reorderable={reorderable}
        selected={isRowSelected(row)}
        selectMode={selectMode}
        focused={focusKey === row.key}
        draggedMember={draggedMember}
        onActivate={(event) => activate(row, event)}
        onFocus={() => setFocusKey(row.key)}
        onRetryMembers={() =>
          setMembers((current) => {
            const next = new Map(current);
            next.delete(row.groupId!);
            return next;
          })
        }
        onDragMember={setDraggedMember}
        onMoveMember={(moving, target) => moveMember(row, moving, target)}
        renderMember={(item, memberNumber) => renderCard(memberRow(row, item), memberNumber)}
      />
    );
  };

  const showArchiveSwitch = scope === "history" && (list.counts?.archivedCount ?? 0) > 0;
  const showFavoriteSwitch = scope === "history" && (list.counts?.favoriteCount ?? 0) > 0;
  const showGroupsSwitch = props.groupsOnly === undefined && ((groups?.size ?? 0) > 0 || groupsOnly);
  const nothingShown = list.items.length === 0;

  const selectionToolbar = selectMode && (
    <SelectionToolbar
      t={t}
      pinned={toolbarPinned}
      count={selected.size}
      references={bulkRefs}
      inline={selectionInline}
      more={selectionMore}
      batchTagRequest={batchTagRequest}
      onSelectAll={() =>
        setSelected((current) =>
          withRows(
            current,
            rows.map((r) => r.key),
            true,
          ),
        )
      }
      onCustomize={() => setCustomizing("selection")}
      onPin={selection.setToolbarPinned}
      onExit={leaveSelectMode}
    />
  );

  return (
    <section className="content-browser" data-busy={busy ? "true" : "false"} aria-busy={list.loading || list.loadingMore}>
      <GroupDraftBar t={t} onOpenGroup={openGroup} />
      <ContentBrowserBar
        t={t}
        scope={scope}
        filters={filters}
        showArchiveSwitch={showArchiveSwitch}
        showFavoriteSwitch={showFavoriteSwitch}
        showGroupsSwitch={showGroupsSwitch}
        selectMode={selectMode}
        selectToggleRef={selection.selectToggleRef}
        onToggleSelect={() => (selectMode ? leaveSelectMode() : setSelectMode(true))}
      />
      {list.loading && !nothingShown && (
        <div className="content-browser-status" role="status">
          <Spin size="small" /> {t("loading")}
        </div>
      )}
      {list.error !== null && (
        <Alert
          className="content-browser-error"
          type="error"
          showIcon
          title={nothingShown ? t("content_list_load_failed") : t("content_refresh_failed")}
          description={list.error}
          action={
            <Button size="small" onClick={list.retry}>
              {t("retry")}
            </Button>
          }
        />
      )}
      {groupsFailed && (groupsOnly || list.items.some((row) => row.groupId)) && <GroupLoadFailed t={t} onRetry={state.retryGroups} />}
      <div
        className="content-browser-scroll"
        ref={scrollRef}
        tabIndex={-1}
        onPointerDown={onPointerDown}
        onPointerOver={onPointerOver}
        onPointerLeave={onPointerLeave}
        role="listbox"
        aria-multiselectable={selectMode}
        aria-label={t("content_history")}
      >
        {toolbarPinned && selectionToolbar}
        {pinnedRows.length > 0 && (
          <div className="content-pinned-strip" aria-label={t("content_pinned_section")} onPointerEnter={() => (region.current = "pins")}>
            <PinnedStrip
              t={t}
              items={pinnedRows.map((row) => ({
                id: row.key,
                label: row.record ? recordLabel(row.record) : (groups?.get(row.groupId ?? "")?.name ?? ""),
                content: row.groupId ? renderGroup(row, null) : renderCard(row, null),
              }))}
              onReorder={busy ? undefined : reorderPinned}
            />
          </div>
        )}
        {!toolbarPinned && selectionToolbar}
        <div className="content-rows" onPointerEnter={() => (region.current = "rows")}>
          {rows.map((row, index) => {
            const number = rowNumber(total, pinnedCount, index);
            return row.groupId ? renderGroup(row, number) : row.record ? renderCard(row, number) : null;
          })}
        </div>
        {nothingShown && !list.loading && list.error === null && list.counts !== null && (
          <div className="content-browser-empty">
            <p>{t("content_no_results")}</p>
            {filtersActive ? (
              <Button size="small" onClick={clearFilters}>
                {t("content_clear_filters")}
              </Button>
            ) : (
              scope === "history" &&
              props.onChooseSource && (
                <Button size="small" type="primary" onClick={props.onChooseSource}>
                  {t("content_add")}
                </Button>
              )
            )}
          </div>
        )}
        {nothingShown && list.loading && (
          <div className="content-browser-loading">
            <Spin description={t("loading")} />
          </div>
        )}
        {list.nextCursor && (
          <div className="content-load-more" ref={moreRef}>
            <Button size="small" loading={list.loadingMore} onClick={() => void list.loadMore()}>
              {list.loadingMore ? t("loading") : t("content_load_more")}
            </Button>
          </div>
        )}
      </div>
      {!props.onOpen && <ContentPreviewOverlay t={t} resolve={previewItem} actionsOf={previewActions} disabled={busy} query={state.query} />}
      {deleteRequest && <DeleteConfirm t={t} request={deleteRequest} onClose={closeDelete} />}
      {customizing && <ToolbarCustomizeDialog t={t} kind={customizing} onClose={() => setCustomizing(null)} />}
      <AddToGroupPicker t={t} open={choosingGroup} selection={bulkRefs} onClose={() => setChoosingGroup(false)} onAdded={() => leaveSelectMode()} />
    </section>
  );
}

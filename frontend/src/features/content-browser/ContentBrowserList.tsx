// The combined content list: image records, pasted content and file references together,
// newest first, pinned items in a strip above, each content group once as a group row. Search
// (debounced, never blocking typing), filters, paging by cursor with the shared page cache,
// keyboard navigation, multi-select with range and drag selection, bulk actions and deletion.
import { CheckSquareOutlined, CloseOutlined, FolderOutlined, PushpinFilled, PushpinOutlined, SearchOutlined } from "@ant-design/icons";
import { Alert, Button, Dropdown, Input, Space, Spin, Switch, Tooltip, type InputRef } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent, type PointerEvent as ReactPointerEvent, type ReactElement, type ReactNode } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useNavigationLock } from "../main-window/navigationLock";
import { recogniseRecords, type RecognisableRecord } from "../ocr/batchRecognition";
import { useSettings } from "../settings/settingsStore";
import {
  actionFailureText,
  copyRecordImage,
  copyScope,
  deleteRecord,
  broadcastContentChange,
  getContentGroupRecords,
  getContentRecords,
  mutateContentGroup,
  queryContentGroups,
  revealRecordFile,
  setRecordFavorite,
  setScopeArchive,
  setScopeFavorite,
  setScopePins,
  type ContentGroupInfo,
  type ContentPageItem,
  type CopyMode,
} from "./api";
import {
  canCopyImage,
  hasCopyableText,
  isArchived,
  isFavorite,
  isPastedText,
  NOTE_TAG,
  recordFilePath,
  recordLabel,
  referenceKey,
  type ContentItem,
  type ContentKind,
  type ContentReference,
} from "./contentReference";
import { useContentRevision } from "./contentRevision";
import { DeleteConfirm, type DeleteRequest } from "./DeleteConfirm";
import { EDITABLE, escapeLeavesSelection, overlayOpen } from "./selectionKeys";
import { useDragSelection } from "./useDragSelection";
import {
  buildContentQuery,
  formatRecordTime,
  MAX_SELECTION,
  rangeKeys,
  rowMembers,
  rowNumber,
  sameData,
  SEARCH_DEBOUNCE_MS,
} from "./listRules";
import { requestRecordNote } from "../record-menu/recordMenu";
import { RecordContextMenu, RecordMoreButton } from "../record-menu/RecordMenu";
import { AddToGroupPicker } from "../record-groups/AddToGroupPicker";
import { useGroupCommands } from "../record-groups/GroupCommands";
import { GroupDraftBar } from "../record-groups/GroupDraftBar";
import { PinnedStrip } from "../record-groups/PinnedStrip";
import { createRefusal, defaultGroupName, inGroupOrder, reorderedMembers } from "../record-groups/groupRules";
import { BatchTagEditor } from "../tags/TagEditors";
import { TagFilter } from "../tags/TagFilter";
import type { MenuItem } from "../record-menu/recordMenu";
import { announcePinsChanged, reorderRecordPins } from "../record-groups/pins";
import { isConcealed, RecordCard, type CardAction } from "./RecordCard";
import { ContentPreviewOverlay, previewTarget } from "./ContentPreviewOverlay";
import { leavePreview, peekPreview, pinPreview, PEEK_DELAY_MS, type PreviewTarget } from "../record-preview/previewStore";
import { openGroupPreview } from "./groupPreview";
import { splitToolbar, toolbarLayout, type ToolbarAction, type ToolbarKind } from "./recordToolbar";
import { ToolbarCustomizeDialog } from "./ToolbarCustomizeDialog";
import { notify, useContentOperationsHost } from "./operationFeedback";
import { useContentList } from "./useContentList";
import { usePathAvailability } from "./usePathAvailability";
import { entriesWithout, useSyncArchivedLeaveSelection } from "../lan-sync/syncArchived";
import "./content-browser.css";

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

const PIN_TOOLBAR_KEY = "tessmark.record-selection-toolbar-pinned";
/** Rows on each side of a peeked or opened record in the detail pane's strip. */
const PEEK_NEIGHBOURS = 5;
const readToolbarPinned = () => {
  try {
    return window.localStorage.getItem(PIN_TOOLBAR_KEY) !== "false";
  } catch {
    return true;
  }
};

const DELETE_SETTING: Record<ContentKind, string> = {
  ocr: "delete_ocr_files_immediately",
  paste: "delete_paste_files_immediately",
  path_ref: "delete_path_files_immediately",
};

/** The data type of a group member dragged to a new place in its group. */
const MEMBER_DRAG_TYPE = "application/x-tessmark-group-member";

const asRecognisable = (item: ContentItem): RecognisableRecord => ({ ...item.record, id: item.reference.id });

function rowRefs(row: ContentPageItem): ContentReference[] {
  if (row.groupId) return rowMembers(row);
  return row.record ? [row.record.reference] : [];
}

export default function ContentBrowserList(props: ContentBrowserListProps) {
  const { t } = props;
  useContentOperationsHost();
  const active = props.active ?? true;
  const scope = props.scope ?? "history";
  const { settings } = useSettings();

  // ---- search and filters ----
  const [searchText, setSearchText] = useState("");
  const [search, setSearch] = useState("");
  const [includeArchived, setIncludeArchived] = useState(false);
  const [onlyFavorites, setOnlyFavorites] = useState(false);
  const [groupsOnlyLocal, setGroupsOnly] = useState(false);
  const [tagIds, setTagIds] = useState<string[]>([]);
  const groupsOnly = props.groupsOnly ?? groupsOnlyLocal;
  const searchRef = useRef<InputRef>(null);
  const composing = useRef(false);

  useEffect(() => {
    const trimmed = searchText.trim();
    if (trimmed === search) return;
    const timer = window.setTimeout(() => setSearch(trimmed), SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [searchText, search]);

  const query = buildContentQuery({ scope, search, tagIds, includeArchived, groupsOnly, onlyFavorites });
  const list = useContentList(query, active);
  const filtersActive = search !== "" || searchText.trim() !== "" || tagIds.length > 0 || onlyFavorites || groupsOnly;

  const clearFilters = () => {
    setSearchText("");
    setSearch("");
    setTagIds([]);
    setOnlyFavorites(false);
    setGroupsOnly(false);
    searchRef.current?.focus();
  };

  // Switches whose records went away turn off.
  useEffect(() => {
    if (!list.counts) return;
    if (list.counts.archivedCount === 0 && includeArchived) setIncludeArchived(false);
    if (list.counts.favoriteCount === 0 && onlyFavorites) setOnlyFavorites(false);
  }, [list.counts, includeArchived, onlyFavorites]);

  useEffect(() => {
    if (scope !== "history") return;
    const onImported = (event: Event) => {
      const detail = (event as CustomEvent<{ includeArchived?: unknown }>).detail;
      setSearchText("");
      setSearch("");
      setTagIds([]);
      setOnlyFavorites(false);
      setGroupsOnly(false);
      setIncludeArchived(detail?.includeArchived === true);
      scrollRef.current?.scrollTo({ top: 0 });
    };
    window.addEventListener("tessmark:view-imported-records", onImported);
    return () => window.removeEventListener("tessmark:view-imported-records", onImported);
  }, [scope]);

  // ---- groups ----
  const contentRevision = useContentRevision();
  const [groups, setGroups] = useState<Map<string, ContentGroupInfo> | null>(null);
  const [groupsFailed, setGroupsFailed] = useState(false);
  const [groupRetry, setGroupRetry] = useState(0);
  useEffect(() => {
    if (!active) return;
    let live = true;
    queryContentGroups().then(
      (answer) => {
        if (!live) return;
        // An unchanged answer keeps the map, so the cards' actions stay as they are.
        setGroups((current) => (current && sameData([...current.values()], answer) ? current : new Map(answer.map((g) => [g.id, g]))));
        setGroupsFailed(false);
      },
      () => live && setGroupsFailed(true),
    );
    return () => {
      live = false;
    };
  }, [active, contentRevision, groupRetry]);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  // Members of expanded groups, read once per content revision; "slow" after 300 ms.
  const [members, setMembers] = useState<Map<string, { state: "loading" | "slow" | "failed" | "ready"; items: ContentItem[] }>>(new Map());
  const membersGeneration = useRef(0);
  useEffect(() => {
    membersGeneration.current += 1;
    setMembers(new Map());
  }, [contentRevision]);
  useEffect(() => {
    const generation = membersGeneration.current;
    for (const groupId of expanded) {
      if (members.has(groupId)) continue;
      const put = (value: { state: "loading" | "slow" | "failed" | "ready"; items: ContentItem[] }) => {
        if (membersGeneration.current !== generation) return;
        setMembers((current) => {
          const known = current.get(groupId)?.state;
          if (value.state === "slow" && known !== "loading") return current;
          return new Map(current).set(groupId, value);
        });
      };
      put({ state: "loading", items: [] });
      window.setTimeout(() => put({ state: "slow", items: [] }), 300);
      getContentGroupRecords(groupId).then(
        (answer) => put({ state: "ready", items: Array.isArray(answer?.records) ? answer.records : [] }),
        () => put({ state: "failed", items: [] }),
      );
    }
  }, [expanded, members]);

  // ---- rows ----
  const pinnedRows = useMemo(() => list.items.filter((row) => row.pinned), [list.items]);
  const rows = useMemo(() => list.items.filter((row) => !row.pinned), [list.items]);
  const pinnedCount = list.counts?.pinnedCount ?? pinnedRows.length;
  const total = list.counts?.total ?? list.items.length;
  const pathRows = useMemo(
    () => list.items.flatMap((row) => (row.record && row.record.reference.kind === "path_ref" ? [recordFilePath(row.record)].filter((p): p is string => !!p) : [])),
    [list.items],
  );
  const availability = usePathAvailability(active ? pathRows : []);
  const missing = (item: ContentItem) => {
    const path = recordFilePath(item);
    const known = path ? availability.get(path) : undefined;
    if (known !== undefined) return !known;
    return item.reference.kind === "path_ref" && item.record.exists === false;
  };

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
  const [selectMode, setSelectMode] = useState(false);
  const [selected, setSelected] = useState<Map<string, ContentReference>>(new Map());
  useSyncArchivedLeaveSelection(scope !== "history" || includeArchived, (archived) =>
    setSelected((current) => entriesWithout(current, archived, (ref) => ref.id)),
  );
  const anchorRef = useRef<string | null>(null);
  const selectToggleRef = useRef<HTMLButtonElement>(null);
  const [toolbarPinned, setToolbarPinned] = useState(readToolbarPinned);
  useEffect(() => {
    const onStorage = (event: StorageEvent) => event.key === PIN_TOOLBAR_KEY && setToolbarPinned(readToolbarPinned());
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);
  useEffect(() => {
    setSelected(new Map());
    anchorRef.current = null;
  }, [list.identity]);

  const rowByKey = useMemo(() => new Map(list.items.map((row) => [row.key, row])), [list.items]);
  const rowKeys = useMemo(() => rows.map((row) => row.key), [rows]);
  const isRowSelected = (row: ContentPageItem) => {
    const refs = rowRefs(row);
    return refs.length > 0 && refs.every((ref) => selected.has(referenceKey(ref)));
  };
  const withRows = (base: Map<string, ContentReference>, keys: Iterable<string>, on: boolean) => {
    const next = new Map(base);
    for (const key of keys) {
      const row = rowByKey.get(key);
      if (!row) continue;
      for (const ref of rowRefs(row)) {
        if (on) next.set(referenceKey(ref), ref);
        else next.delete(referenceKey(ref));
      }
    }
    return next;
  };
  const toggleRow = (row: ContentPageItem, shift: boolean) => {
    if (shift && anchorRef.current) {
      setSelected((current) => withRows(current, rangeKeys(rowKeys, anchorRef.current, row.key), true));
      return;
    }
    anchorRef.current = row.key;
    setSelected((current) => withRows(current, [row.key], !isRowSelected(row)));
  };
  const leaveSelectMode = () => {
    setSelectMode(false);
    setSelected(new Map());
    anchorRef.current = null;
    selectToggleRef.current?.focus();
  };

  // Records of the selection, read once per content revision when the rows do not carry them.
  const [selectionRecords, setSelectionRecords] = useState<Map<string, ContentItem>>(new Map());
  const knownRecords = useMemo(() => {
    const map = new Map<string, ContentItem>();
    for (const row of list.items) if (row.record && !row.groupId) map.set(referenceKey(row.record.reference), row.record);
    return map;
  }, [list.items]);
  useEffect(() => setSelectionRecords(new Map()), [contentRevision]);
  useEffect(() => {
    const wanted = [...selected.values()].filter((ref) => !knownRecords.has(referenceKey(ref)) && !selectionRecords.has(referenceKey(ref)));
    if (wanted.length === 0 || wanted.length > MAX_SELECTION) return;
    let live = true;
    getContentRecords(wanted, true).then(
      (items) => {
        if (!live) return;
        setSelectionRecords((current) => {
          const next = new Map(current);
          for (const item of items) next.set(referenceKey(item.reference), item);
          return next;
        });
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [selected, knownRecords, selectionRecords]);
  const selectedItems = [...selected.values()].map((ref) => knownRecords.get(referenceKey(ref)) ?? selectionRecords.get(referenceKey(ref)) ?? null);
  const selectionKnown = selectedItems.every((item) => item !== null);
  const selectionUsable = selected.size > 0 && selected.size <= MAX_SELECTION && selectionKnown;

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
      for (const kind of ["ocr", "paste", "path_ref"] as ContentKind[]) {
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
  const filesFor = (kind: ContentKind) => (settings as Record<string, unknown>)[DELETE_SETTING[kind]] === true;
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
      run: () => {
        setSelectMode(true);
        anchorRef.current = row.key;
        setSelected((current) => withRows(current, [row.key], true));
      },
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
  const bulkCopy = (mode: CopyMode) => () => void runAction(() => copyScope(bulkRefs, mode, t));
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

  // ---- drag selection ----
  const scrollRef = useRef<HTMLDivElement>(null);
  const dragBase = useRef<Map<string, ContentReference>>(new Map());
  const { onPointerDown, takeSwallowedClick } = useDragSelection({
    enabled: selectMode,
    scroller: scrollRef,
    cardSelector: ".content-rows [data-row-key]",
    keyOf: (card) => card.dataset.rowKey,
    order: () => rowKeys,
    begin: () => (dragBase.current = new Map(selected)),
    apply: (anchor, current) => setSelected(withRows(dragBase.current, rangeKeys(rowKeys, anchor, current), true)),
  });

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

  // ---- row activation and keyboard navigation ----
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const region = useRef<"pins" | "rows">("rows");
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

  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      const target = event.target as HTMLElement | null;
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "f") {
        if (overlayOpen() || target?.closest("textarea, [contenteditable='true']")) return;
        event.preventDefault();
        searchRef.current?.focus({ cursor: "all" });
        return;
      }
      if (selectMode && escapeLeavesSelection(event) && !deleteRequest) {
        leaveSelectMode();
        return;
      }
      if (!["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"].includes(event.key)) return;
      if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey || event.isComposing || event.keyCode === 229) return;
      if (overlayOpen() || target?.closest(EDITABLE)) return;
      if (target?.closest("button") && !target.closest("[data-row-key]")) return;
      const inPins = target?.closest(".content-pinned-strip") ? true : target?.closest(".content-rows") ? false : region.current === "pins";
      const units = inPins ? pinnedRows : rows;
      if (units.length === 0) return;
      if (inPins && (event.key === "ArrowUp" || event.key === "ArrowDown")) return;
      const at = units.findIndex((row) => row.key === focusKey);
      let next = at;
      if (event.key === "Home") next = 0;
      else if (event.key === "End") next = units.length - 1;
      else if (event.key === "ArrowUp" || event.key === "ArrowLeft") next = at < 0 ? 0 : Math.max(0, at - 1);
      else next = at < 0 ? 0 : Math.min(units.length - 1, at + 1);
      event.preventDefault();
      const row = units[next];
      setFocusKey(row.key);
      const element = scrollRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(row.key)}"]`);
      element?.focus({ preventScroll: true });
      element?.scrollIntoView({ block: "nearest" });
      if (selectMode) return;
      if (row.groupId) openGroup(row.groupId);
      else if (row.record) openRow(row);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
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
  const latest = useRef({ activate, recordActions, focusRow: (_row: ContentPageItem) => {}, customize: (_kind: ContentKind) => {} });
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
    const size = group?.members.length ?? matching.length;
    const reorderable = !!group && !selectMode && !busy && matching.length > 1;
    const open = expanded.has(row.groupId!);
    const loaded = members.get(row.groupId!);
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
        onClick: () => {
          setSelectMode(true);
          anchorRef.current = row.key;
          setSelected((current) => withRows(current, [row.key], true));
        },
      },
      { key: "group-copy-mixed", label: t("content_copy_mixed"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "mixed", t)) },
      { key: "group-copy-text", label: t("image_group_copy_text"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "text", t)) },
      { key: "group-copy-paths", label: t("image_group_copy_paths"), disabled: busy, onClick: () => void runAction(() => copyScope(group?.members ?? refs, "paths", t)) },
    ];
    return (
      <div key={row.key} className="content-group-block">
        <GroupRowMenu t={t} group={group ?? null} items={groupItems} disabled={busy}>
          {(more) => (
        <div
          className={`content-card content-group-row${isRowSelected(row) ? " is-selected" : ""}`}
          data-row-key={row.key}
          data-group-id={row.groupId ?? ""}
          role="option"
          aria-expanded={open}
          aria-selected={selectMode ? isRowSelected(row) : undefined}
          tabIndex={focusKey === row.key ? 0 : -1}
          onClick={(event) => activate(row, event)}
          onFocus={() => setFocusKey(row.key)}
        >
          <div className="content-card-thumb">
            <FolderOutlined />
          </div>
          <div className="content-card-body">
            <div className="content-card-label">{group?.name || t("content_group")}</div>
            <div className="content-card-meta">
              {matching.length < size ? (
                <Tooltip title={t("content_group_scope_tooltip", matching.length, size)}>
                  <span className="content-group-count">{t("content_group_match_count", matching.length, size)}</span>
                </Tooltip>
              ) : (
                <span className="content-group-count">{t("content_group_members", size)}</span>
              )}
              <span className="content-group-created">
                {formatRecordTime(group?.createdAtMs) ? t("content_group_created_at", formatRecordTime(group?.createdAtMs)) : t("content_group_created_unknown")}
              </span>
              {number !== null && <span className="content-card-number">#{number}</span>}
            </div>
          </div>
          <div className="content-card-actions" onClick={(event) => event.stopPropagation()}>
            {more}
          </div>
        </div>
          )}
        </GroupRowMenu>
        {open && (
          <div className="content-group-members">
            {loaded?.state === "slow" && <Spin size="small" description={t("loading")} />}
            {loaded?.state === "failed" && (
              <Alert
                type="warning"
                showIcon
                title={t("content_group_load_failed")}
                action={
                  <Button size="small" onClick={() => setMembers((current) => { const next = new Map(current); next.delete(row.groupId!); return next; })}>
                    {t("retry")}
                  </Button>
                }
              />
            )}
            {loaded?.state === "ready" && reorderable && <div className="content-group-members-hint">{t("shortcut_image_group_order", "Alt")}</div>}
            {loaded?.state === "ready" &&
              matching.map((ref, i) => {
                const item = loaded.items.find((candidate) => referenceKey(candidate.reference) === referenceKey(ref));
                const key = referenceKey(ref);
                return item ? (
                  <div
                    key={key}
                    className={`content-group-member${draggedMember === key ? " is-dragged" : ""}`}
                    data-member-index={i + 1}
                    draggable={reorderable}
                    onDragStart={(event) => {
                      setDraggedMember(key);
                      event.dataTransfer.effectAllowed = "move";
                      event.dataTransfer.setData(MEMBER_DRAG_TYPE, key);
                    }}
                    onDragEnd={() => setDraggedMember(null)}
                    onDragOver={(event) => {
                      if (draggedMember && draggedMember !== key && matching.some((m) => referenceKey(m) === draggedMember)) event.preventDefault();
                    }}
                    onDrop={(event) => {
                      event.preventDefault();
                      const moving = matching.find((m) => referenceKey(m) === draggedMember);
                      setDraggedMember(null);
                      if (moving) moveMember(row, moving, ref);
                    }}
                    onKeyDown={(event) => {
                      if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
                      // Also keeps the web view from going back a page.
                      event.preventDefault();
                      event.stopPropagation();
                      if (reorderable) moveMember(row, ref, matching[i + (event.key === "ArrowLeft" ? -1 : 1)]);
                    }}
                  >
                    {renderCard(memberRow(row, item), i + 1)}
                  </div>
                ) : null;
              })}
          </div>
        )}
      </div>
    );
  };

  const showArchiveSwitch = scope === "history" && (list.counts?.archivedCount ?? 0) > 0;
  const showFavoriteSwitch = scope === "history" && (list.counts?.favoriteCount ?? 0) > 0;
  const showGroupsSwitch = props.groupsOnly === undefined && ((groups?.size ?? 0) > 0 || groupsOnly);
  const nothingShown = list.items.length === 0;

  const selectionToolbar = selectMode && (
    <div className={`content-selection-toolbar${toolbarPinned ? " is-pinned" : ""}`} role="toolbar" aria-label={t("content_selection_actions")}>
      <Button
        size="small"
        onClick={() =>
          setSelected((current) =>
            withRows(
              current,
              rows.map((r) => r.key),
              true,
            ),
          )
        }
      >
        {t("bulk_select_all")}
      </Button>
      <span className="content-selection-count">{t("bulk_selected_n", selected.size)}</span>
      <Space size={4} wrap>
        {selectionInline.map((action) =>
          action.key === "tags" ? (
            <BatchTagEditor key="tags" t={t} references={bulkRefs} onApplied={() => undefined} />
          ) : (
            <Button key={action.key} size="small" danger={action.danger} disabled={action.disabled} onClick={action.run} data-bulk={action.key}>
              {action.label}
            </Button>
          ),
        )}
        {!selectionInline.some((action) => action.key === "tags") && (
          <BatchTagEditor t={t} references={bulkRefs} onApplied={() => undefined} openRequest={batchTagRequest}>
            <span className="content-card-tag-anchor" aria-hidden="true" />
          </BatchTagEditor>
        )}
        <Dropdown
          trigger={["click"]}
          menu={{
            items: [
              ...selectionMore.map((action) => ({ key: action.key, label: action.label, danger: action.danger, disabled: action.disabled })),
              ...(selectionMore.length > 0 ? [{ type: "divider" as const }] : []),
              { key: "customize-toolbar", label: t("record_toolbar_customize") },
            ],
            onClick: ({ key }) => (key === "customize-toolbar" ? setCustomizing("selection") : selectionMore.find((action) => action.key === key)?.run()),
          }}
        >
          <Button size="small" data-bulk="more">
            {t("record_menu_more")}
          </Button>
        </Dropdown>
      </Space>
      <Tooltip title={toolbarPinned ? t("bulk_toolbar_unpin") : t("bulk_toolbar_pin")}>
        <Button
          size="small"
          type="text"
          aria-label={toolbarPinned ? t("bulk_toolbar_unpin") : t("bulk_toolbar_pin")}
          icon={toolbarPinned ? <PushpinFilled /> : <PushpinOutlined />}
          onClick={() => {
            const next = !toolbarPinned;
            setToolbarPinned(next);
            try {
              window.localStorage.setItem(PIN_TOOLBAR_KEY, next ? "true" : "false");
            } catch {
              // The choice lasts for this window only.
            }
          }}
        />
      </Tooltip>
      <Button size="small" type="text" aria-label={t("bulk_exit")} icon={<CloseOutlined />} onClick={leaveSelectMode} />
    </div>
  );

  return (
    <section className="content-browser" data-busy={busy ? "true" : "false"} aria-busy={list.loading || list.loadingMore}>
      <GroupDraftBar t={t} onOpenGroup={openGroup} />
      <div className="content-browser-bar">
        <Input
          ref={searchRef}
          className="content-browser-search"
          allowClear
          prefix={<SearchOutlined />}
          placeholder={t("content_search")}
          aria-label={t("content_search")}
          value={searchText}
          onChange={(event) => setSearchText(event.target.value)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={(event: ReactKeyboardEvent<HTMLInputElement>) => {
            if (event.key === "Enter" && !composing.current && event.keyCode !== 229) setSearch(searchText.trim());
            if (event.key === "Escape" && searchText !== "") {
              event.stopPropagation();
              setSearchText("");
              setSearch("");
            }
          }}
        />
        <TagFilter t={t} value={tagIds} onChange={setTagIds} scope={{ kind: "all", scope }} groups />
        {showArchiveSwitch && (
          <label className="content-browser-switch">
            <Switch
              size="small"
              checked={includeArchived}
              onChange={(on) => {
                setIncludeArchived(on);
                if (!on) setTagIds((ids) => ids.filter((id) => id !== "system:archive"));
              }}
            />
            {t("content_include_archived")}
          </label>
        )}
        {showFavoriteSwitch && (
          <label className="content-browser-switch">
            <Switch size="small" checked={onlyFavorites} onChange={setOnlyFavorites} />
            {t("content_only_favorites")}
          </label>
        )}
        {showGroupsSwitch && (
          <label className="content-browser-switch">
            <Switch size="small" checked={groupsOnly} onChange={setGroupsOnly} />
            {t("content_groups_only")}
          </label>
        )}
        <Tooltip title={t("bulk_select")}>
          <Button
            ref={selectToggleRef}
            size="small"
            className="content-select-toggle"
            type={selectMode ? "primary" : "default"}
            aria-pressed={selectMode}
            icon={<CheckSquareOutlined />}
            onClick={() => (selectMode ? leaveSelectMode() : setSelectMode(true))}
          >
            {t("bulk_select")}
          </Button>
        </Tooltip>
      </div>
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
      {groupsFailed && (groupsOnly || list.items.some((row) => row.groupId)) && (
        <Alert
          type="warning"
          showIcon
          title={t("content_group_load_failed")}
          action={
            <Button size="small" onClick={() => setGroupRetry((n) => n + 1)}>
              {t("retry")}
            </Button>
          }
        />
      )}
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
      {!props.onOpen && <ContentPreviewOverlay t={t} resolve={previewItem} actionsOf={previewActions} disabled={busy} />}
      {deleteRequest && <DeleteConfirm t={t} request={deleteRequest} onClose={closeDelete} />}
      {customizing && <ToolbarCustomizeDialog t={t} kind={customizing} onClose={() => setCustomizing(null)} />}
      <AddToGroupPicker t={t} open={choosingGroup} selection={bulkRefs} onClose={() => setChoosingGroup(false)} onAdded={() => leaveSelectMode()} />
    </section>
  );
}

/** A group row's menu (right click and "more"): the list's items, then rename, tags, favorite and dissolve. */
function GroupRowMenu(props: {
  t: Translator;
  group: ContentGroupInfo | null;
  items: MenuItem[];
  disabled: boolean;
  children: (more: ReactNode) => ReactElement<{ onKeyDown?: (e: ReactKeyboardEvent) => void; onContextMenu?: (e: MouseEvent) => void }>;
}) {
  const { t, group } = props;
  const favorited = !!group && group.members.length > 0 && group.favoriteCount >= group.members.length;
  const commands = useGroupCommands(group, t, { favorited });
  const items: MenuItem[] = [...props.items, { type: "divider", key: "group-commands-divider" }, ...commands.items];
  const more = <RecordMoreButton t={t} items={items} inlineKeys={[]} disabled={props.disabled} notes={false} sourceApplication={false} />;
  return (
    <>
      <RecordContextMenu t={t} items={items} disabled={props.disabled} notes={false} sourceApplication={false}>
        {props.children(more)}
      </RecordContextMenu>
      {commands.dialogs}
    </>
  );
}

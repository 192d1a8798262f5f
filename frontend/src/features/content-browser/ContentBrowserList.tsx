// The combined content list: image records, pasted content and file references together,
// newest first, pinned items in a strip above, each content group once as a group row. The list
// state, the selection, the keyboard, the actions, deletion and peeking are hooks and modules of
// their own; here they are put together and the list is laid out.
import { Alert, Button, Spin } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import type { Translator } from "../../i18n/catalogue";

import { DeleteConfirm } from "../../record-lists/DeleteConfirm";
import { rowMembers, rowNumber } from "../../record-lists/listRules";
import { AddToGroupPicker, GroupDraftBar, PinnedStrip, inGroupOrder } from "../../grouping";
import type { MenuItem } from "../../record-lists";
import { RecordCard, type CardAction } from "./RecordCard";
import { ContentPreviewOverlay } from "./ContentPreviewOverlay";
import { splitToolbar, toolbarLayout, type ToolbarKind } from "./recordToolbar";
import { ToolbarCustomizeDialog } from "./ToolbarCustomizeDialog";
import { ContentBrowserBar } from "./ContentBrowserBar";
import { GroupLoadFailed, GroupRow } from "./GroupRow";
import { SelectionToolbar } from "./SelectionToolbar";
import { pinScopeOf, recordCardActions, type RecordActionContext } from "./recordCardActions";
import { selectionToolbarActions } from "./selectionActions";
import { useActionRunner } from "./useActionRunner";
import { useBrowserKeyboard } from "./useBrowserKeyboard";
import { useBrowserListState } from "./useBrowserListState";
import { rowRefs, useBrowserSelection } from "./useBrowserSelection";
import { useRecordDeletion } from "./useRecordDeletion";
import { useRowPreview } from "./useRowPreview";
import { useStableCards } from "./useStableCards";
import { useMemberReorder } from "./useMemberReorder";
import "./content-browser.css";
import { copyScope, broadcastContentChange, CONTENT_KINDS, setScopePins, type ContentPageItem, recordLabel, type ContentItem, announcePinsChanged, reorderRecordPins, useContentOperationsHost } from "../../records";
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
  const { busy, runAction, hold } = useActionRunner(t);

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
  const [choosingGroup, setChoosingGroup] = useState(false);
  const bulkScope = pinScopeOf(scope);

  // Pinned items move within their kind: the pin order is kept per kind.
  const reorderPinned = (keys: string[]) =>
    void runAction(async () => {
      const byKey = new Map(pinnedRows.map((row) => [row.key, row]));
      for (const kind of CONTENT_KINDS) {
        const before = pinnedRows.filter((row) => !row.groupId && row.record?.reference.kind === kind).map((row) => row.record!.reference.id);
        const after = keys.map((key) => byKey.get(key)).filter((row) => row && !row.groupId && row.record?.reference.kind === kind).map((row) => row!.record!.reference.id);
        if (after.join("\n") === before.join("\n")) continue;
        await reorderRecordPins(kind, bulkScope, after);
        announcePinsChanged(kind, bulkScope);
      }
      broadcastContentChange(pinnedRows.flatMap((row) => rowRefs(row)));
    });

  const deletion = useRecordDeletion({ t, settings: settings as Record<string, unknown>, hold, setSelected, scrollRef, rows });
  const { deleteRequest, askDelete, closeDelete } = deletion;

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
  const actionContext: RecordActionContext = {
    t, scope, rows, groups, missing, runAction, scrollRef, onOpenResult: props.onOpenResult, selectFrom, askDeleteRow: deletion.askDeleteRow,
  };
  const recordActions = (row: ContentPageItem, item: ContentItem): CardAction[] => recordCardActions(actionContext, row, item);

  // ---- bulk actions ----
  const bulkRefs = [...selected.values()];
  // The selection's actions, inline or under "more" by the user's selection toolbar preference.
  const [batchTagRequest, setBatchTagRequest] = useState(0);
  const selectionActions = selectionToolbarActions({
    t,
    scope,
    groups,
    groupsFailed,
    refs: bulkRefs,
    selectedItems,
    selectedRows: list.items.filter((row) => isRowSelected(row)),
    usable: selectionUsable,
    busy,
    runAction,
    leaveSelectMode,
    askDelete: (items) => askDelete(items, () => scrollRef.current?.querySelector<HTMLElement>("[data-bulk='delete'], [data-bulk='more']") ?? scrollRef.current ?? null),
    openBatchTags: () => setBatchTagRequest((n) => n + 1),
    chooseGroup: () => setChoosingGroup(true),
  });
  const { inline: selectionInline, more: selectionMore } = splitToolbar(selectionActions, toolbarLayout(toolbarPreferences, "selection"));

  // ---- peek and open ----
  const preview = useRowPreview({ rows, items: list.items, blurred: props.blurred, onOpen: props.onOpen });
  const { peekRow, openRow, openGroup, previewItem } = preview;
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
  const canOpen = props.onOpenResult !== undefined;
  const cardContext = useMemo(() => ({ scope, canOpen, groups, t }), [scope, canOpen, groups, t]);
  const { handlersFor, actionsFor, memberRow } = useStableCards(
    {
      activate,
      recordActions,
      focusRow: (row: ContentPageItem) => {
        setFocusKey(row.key);
        region.current = row.pinned ? "pins" : "rows";
        // A focused row is peeked at once (keyboard users get no hover pause).
        peekRow(row, true);
      },
      customize: setCustomizing,
    },
    cardContext,
  );

  // ---- rendering ----
  const renderCard = (row: ContentPageItem, number: number | null) => {
    const item = row.record!;
    const isMissing = missing(item);
    const handlers = handlersFor(row);
    preview.drawn(row);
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
  const { draggedMember, setDraggedMember, moveMember } = useMemberReorder({ t, groups, members, runAction, scrollRef });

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
        onPointerOver={preview.onPointerOver}
        onPointerLeave={preview.onPointerLeave}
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

// The image workspace's history list: image records newest first (pinned ones on top) with their
// number, text summary, line and version counts, favourite and tags; kept current by applying
// history write answers in place; hovering previews a record in the left pane and clicking opens
// it in the result tab.
import { Button, Checkbox, Spin, type InputRef } from "antd";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, shownErrorText } from "../../feedback/failureNotice";
import type { ViewProps } from "../../views/viewProps";
import { toast } from "../../feedback/toast";
import { recogniseRecords, waitingForText, onHistoryChain, useWorkspace } from "../../recognition";
import { copyImage, copyRecognizedText, copyText, useImageUrl, hoverPreview, leavePreview, leavePreviewForFocus, updatePreviewRecord, Highlighted } from "../../record-lists";
import { RecordPreviewOverlay } from "../record-preview";
import { getImageHistoryItem, queryHistoryDisplayIndices, readImagePage, setHistoryFavorite, takeSettledFirstImagePage } from "./api";
import { applyWriteAnswer, displayIndexOf, NO_FILTERS, normalizeFilters, type HistoryFilters, type ImageHistoryItem, type WriteAnswer } from "../../record-lists/historyPaging";
import { closeOpenedRecord, openHistoryRecord, openedHistory, replaceOpenedRecord, setHistoryResolver, updateOpenedOrder, useOpenedHistory } from "../../recognition/historyResult";
import { archiveMenuItem, clearAll, FiltersBar, useKindHasGroups, HistoryLoadMore, ListState, moveRowFocus, SelectionArchiveButton, SelectionDeleteButton, SelectionPinsAndTags } from "./HistoryListParts";
import { useFilterChanges, useGroupDraftRows, useRowSelection, useScopeCounts, useTagNavigationTarget, useTags } from "./HistoryListParts";
import { useHistoryList } from "./useHistoryList";
import { HistoryRow } from "./HistoryRow";
import { firstRowsCount, ROW_CLASS } from "./rowParts";
import { rowAnchor, useHistoryDeletion, useHistoryPins } from "./rowActions";
import type { Translator } from "../../i18n/catalogue";
import type { MenuItem } from "../../record-lists";
import { useLatest, usePinnedRows } from "./stableRows";
import "./history.css";
import { getConfigDir, openFolder } from "../../desktop/api";
import { imageSummary, isPrivateRecord, lineCount, noteHistoryLoad, registerHistoryReload, requestAnnotation, toPlainText, useAnnotatedImageSource } from "../../records";

const RELOAD_EVENTS = ["tessmark:image-group-records-changed", "tessmark:lan-sync-history-changed", "tessmark:history-summary-invalidated"];

function useFirstRowsLimit(count: number): number {
  const [limited, setLimited] = useState(true);
  const [firstPass] = useState(firstRowsCount);
  useEffect(() => {
    if (!limited || count <= firstPass) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setLimited(false), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [limited, count, firstPass]);
  return limited ? firstPass : Infinity;
}

export default function ImageHistoryView({ t }: ViewProps) {
  const [filters, setFilters] = useState<HistoryFilters>(NO_FILTERS);
  const draft = useGroupDraftRows("ocr");
  const listRef = useRef<HTMLDivElement>(null);
  const selection = useRowSelection(() => itemsRef.current.map((item) => item.id), listRef, filters.includeArchived);
  const { selecting, selected, setSelected } = selection;
  const [blurred, setBlurred] = useState(false);
  const searchRef = useRef<InputRef>(null);
  const list = useHistoryList<ImageHistoryItem>(readImagePage, filters, takeSettledFirstImagePage);
  const { counts, refresh: refreshCounts } = useScopeCounts("ocr");
  // A failed load with no rows to show refuses history writes until a load succeeds.
  useEffect(() => {
    if (!list.loading) noteHistoryLoad(list.error === null || list.items.length > 0);
  }, [list.loading, list.error, list.items.length]);
  useEffect(() => registerHistoryReload(list.load), [list.load]);
  const tags = useTags();
  const hasGroups = useKindHasGroups("ocr");
  const shownWorkspace = useWorkspace();
  const pendingRows = shownWorkspace.pendingRows;
  // The record the result tab shows (opened from the list, or the capture just taken) is marked.
  const shownId = useOpenedHistory()?.record.id ?? shownWorkspace.lastRecord?.id ?? null;
  const { pins, refresh: refreshPins, toggle: togglePin } = useHistoryPins("ocr");
  const filtersRef = useRef(filters);
  filtersRef.current = filters;

  const { changeFilters, search, addTagFilter } = useFilterChanges(filtersRef, setFilters, setSelected);
  useTagNavigationTarget("ocr", true, changeFilters, search.flush);

  // Rows carry their pin so the order of joined rows follows it.
  const items = usePinnedRows(list.items, pins);
  const rowsLimit = useFirstRowsLimit(items.length);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const indicesRef = useRef(list.displayIndices);
  indicesRef.current = list.displayIndices;
  const [extraIndices, setExtraIndices] = useState<Record<string, number>>({});
  const indexOf = useCallback((item: ImageHistoryItem) => extraIndices[item.id] ?? displayIndexOf(item, list.displayIndices), [extraIndices, list.displayIndices]);

  // Navigation of the result view reads loaded records through the list.
  useEffect(
    () =>
      setHistoryResolver((id) => {
        const found = itemsRef.current.find((item) => item.id === id);
        return found ? { record: found, displayIndex: extraIndices[id] ?? displayIndexOf(found, indicesRef.current) } : null;
      }),
    [extraIndices],
  );
  useEffect(() => {
    if (openedHistory()) updateOpenedOrder(items.map((item) => item.id), list.total);
  }, [items, list.total]);

  const rereadIndices = useCallback(async (ids: string[]) => {
    if (ids.length === 0) return;
    const f = normalizeFilters(filtersRef.current);
    try {
      const answer = await queryHistoryDisplayIndices({
        recordIds: ids.slice(0, 1000),
        ...(f.search ? { search: f.search } : {}),
        ...(f.tagIds.length ? { tagIds: f.tagIds } : {}),
        includeArchived: f.includeArchived,
        onlyFavorites: f.onlyFavorites,
        groupsOnly: f.groupsOnly,
      });
      if (answer && typeof answer === "object" && filtersRef.current === filters) setExtraIndices(answer);
    } catch (error) {
      console.error("[history] display indices failed", error);
    }
  }, [filters]);

  useEffect(() => setExtraIndices({}), [list.displayIndices]);

  // A history write's answer changes the loaded rows in place.
  const applyAnswer = useCallback(
    (answer: WriteAnswer) => {
      const applied = applyWriteAnswer(itemsRef.current, answer, filtersRef.current, (id) => openedHistory()?.record.id === id);
      list.edit(() => applied.items, applied.totalDelta);
      for (const id of Array.isArray(answer.removedIds) ? (answer.removedIds as string[]) : []) {
        updatePreviewRecord("ocr", id, null);
      }
      for (const record of applied.items) {
        if (openedHistory()?.record.id === record.id) replaceOpenedRecord(record);
        updatePreviewRecord("ocr", record.id, record);
      }
      for (const id of applied.reread) {
        getImageHistoryItem({ recordId: id }).then(
          (record) => (record && typeof record === "object" ? replaceOpenedRecord(record) : closeOpenedRecord(id)),
          (error) => console.error("[history] re-read failed", error),
        );
      }
      if (applied.orderChanged) void rereadIndices(applied.items.map((item) => item.id));
      refreshCounts();
    },
    [list, rereadIndices, refreshCounts],
  );

  useEffect(() => {
    const onData = (e: Event) => {
      const detail = (e as CustomEvent).detail as WriteAnswer | undefined;
      if (detail && (detail.upserted !== undefined || detail.removedIds !== undefined)) return applyAnswer(detail);
      // Content saved in the background: the reload keeps the loaded rows plus the new images,
      // and waits for history writes queued before it.
      const info = detail as { added?: unknown; background?: unknown } | undefined;
      const added = Number(info?.added) || 0;
      refreshCounts();
      // Background saves of other kinds change only the archive and favorite counts here.
      if (info?.background === true && added === 0) return;
      void onHistoryChain(() => list.reload(added));
    };
    const onReload = (e: Event) => {
      const added = Number((e as CustomEvent).detail?.added) || 0;
      void onHistoryChain(() => list.reload(added));
      refreshPins();
    };
    window.addEventListener("tessmark:history-data-changed", onData);
    for (const name of RELOAD_EVENTS) window.addEventListener(name, onReload);
    return () => {
      window.removeEventListener("tessmark:history-data-changed", onData);
      for (const name of RELOAD_EVENTS) window.removeEventListener(name, onReload);
    };
  }, [applyAnswer, list, refreshPins, refreshCounts]);

  const order = useMemo(() => items.map((item) => item.id), [items]);
  const open = (item: ImageHistoryItem) => openHistoryRecord(item, indexOf(item), order, list.total);
  const openRef = useLatest(open);
  // A result notification asks for a record: opened when loaded and not private.
  useEffect(() => {
    const onOpen = (e: Event) => {
      const id = (e as CustomEvent<{ recordId?: unknown }>).detail?.recordId;
      const found = itemsRef.current.find((item) => item.id === id);
      if (found && !isPrivateRecord(found)) openRef.current(found);
    };
    window.addEventListener("tessmark:open-history-record", onOpen);
    return () => window.removeEventListener("tessmark:open-history-record", onOpen);
  }, [openRef]);

  const deletion = useHistoryDeletion(t, "ocr", "delete_ocr_files_immediately", listRef, (outcome) => {
    const removed = new Set(outcome.removedIds);
    list.edit((rows) => rows.filter((row) => !removed.has(row.id)), -removed.size);
    for (const id of removed) {
      closeOpenedRecord(id);
      updatePreviewRecord("ocr", id, null);
    }
    setSelected((s) => new Set([...s].filter((id) => !removed.has(id))));
    // A selection deleted in full leaves selection mode; kept favorites stay selected.
    if (outcome.failedIds.length === 0 && selected.size > 0 && [...selected].every((id) => removed.has(id))) selection.setMode(false);
    refreshCounts();
    void rereadIndices(itemsRef.current.map((item) => item.id));
  });
  const busy = deletion.busy;
  const runDelete = (records: ImageHistoryItem[], anchor: () => HTMLElement | null) =>
    deletion.confirm(records.map((r) => ({ id: r.id, favorite: !!r.favoritedAt, versions: 0 })), anchor);

  const menuFor = (item: ImageHistoryItem): MenuItem[] => {
    const run = (key: string) => () => void onMenu(item, key);
    const concealed = isPrivateRecord(item);
    return [
      { key: "pin", label: t(item.pinned ? "history_menu_unpin" : "history_menu_pin"), onClick: run("pin") },
      { key: "favorite", label: t(item.favoritedAt ? "history_menu_unfavorite" : "history_menu_favorite"), onClick: run("favorite") },
      { type: "divider", key: "copy-divider" },
      { key: "copy-text", label: t("copy_recognized_text"), disabled: concealed || imageSummary(item).kind !== "text", onClick: run("copy-text") },
      { key: "copy-image", label: t("copy_image_to_clipboard"), disabled: concealed || !item.imagePath, onClick: run("copy-image") },
      { key: "copy-path", label: t("copy_image_path"), disabled: concealed || !item.imagePath, onClick: run("copy-path") },
      { key: "annotate", label: t("annotate_open"), disabled: concealed || typeof item.imageAssetFilePk !== "number", onClick: run("annotate") },
      { key: "edit-text", label: t("history_menu_edit_text"), onClick: run("edit-text") },
      { key: "select", label: t("history_menu_select"), onClick: run("select") },
      archiveMenuItem(t, "ocr", item),
      { type: "divider", key: "delete-divider" },
      { key: "delete", label: t("delete"), danger: true, disabled: busy, onClick: run("delete") },
    ];
  };

  const onMenu = async (item: ImageHistoryItem, key: string) => {
    try {
      if (key === "pin") {
        await togglePin(item.id, !item.pinned);
      } else if (key === "favorite") {
        const favorite = !item.favoritedAt;
        const updated = await setHistoryFavorite({ recordId: item.id, favorite });
        // The answer leaves favoritedAt out when it is unset; the row's old time must not stay.
        if (updated && typeof updated === "object") applyAnswer({ upserted: [{ ...item, ...updated, favoritedAt: updated.favoritedAt ?? (favorite ? Date.now() : null) }], removedIds: [] });
      } else if (key === "copy-text") {
        await copyRecognizedText(toPlainText(item.result ?? ""));
      } else if (key === "copy-image" && item.imagePath) {
        await copyImage(item.imagePath, item.imageAssetFilePk);
      } else if (key === "copy-path" && item.imagePath) {
        await copyText(item.imagePath, "msg_copied_image_path");
      } else if (key === "annotate") {
        await requestAnnotation(item);
      } else if (key === "edit-text") {
        window.dispatchEvent(new CustomEvent("tessmark:ocr-text-edit-request", { detail: { recordId: item.id } }));
      } else if (key === "select") {
        selection.setMode(true, [item.id]);
      } else if (key === "delete") {
        runDelete([item], rowAnchor(listRef, item.id));
      }
    } catch (error) {
      toast({ kind: "error", text: key === "favorite" ? t("favorite_update_failed_detail", shownErrorText(t, error)) : shownErrorText(t, error) });
    }
  };

  // A private record is neither opened nor previewed from its row.
  const rowHandlers = useLatest<ImageRowHandlers>({
    activate: (item, event) =>
      draft.open ? draft.toggle(item.id) : selecting ? selection.toggle(item.id, event?.shiftKey) : isPrivateRecord(item) ? undefined : open(item),
    menuFor,
  });

  // Records still waiting for text: among the selection, and among all loaded rows.
  const loadedWaiting = useMemo(() => waitingForText(items.filter((item) => !isPrivateRecord(item))), [items]);
  const selectedWaiting = loadedWaiting.filter((item) => selected.has(item.id));

  const selectedItems = useMemo(() => items.filter((item) => selected.has(item.id)), [items, selected]);
  // Tags saved from the selection bar show at once; rows that no longer match the filters leave.
  const applyTags = useCallback(
    (records: Array<{ id: string; tagIds: string[] }>) => {
      const byId = new Map(itemsRef.current.map((item) => [item.id, item]));
      const upserted = records.flatMap((r) => (byId.has(r.id) ? [{ ...byId.get(r.id)!, tagIds: r.tagIds }] : []));
      if (upserted.length > 0) applyAnswer({ upserted, removedIds: [] });
    },
    [applyAnswer],
  );

  const copySelectedPaths = () => {
    const paths = items.filter((item) => selected.has(item.id) && item.imagePath).map((item) => item.imagePath!);
    if (paths.length === 0) return toast({ kind: "warning", text: t("history_no_image_paths") });
    void copyText(paths.join("\n"), "history_copied_paths", paths.length);
  };

  return (
    <div className="history-view image-history" data-history-kind="ocr">
      {deletion.dialog}
      <RecordPreviewOverlay t={t} />
      <FiltersBar
        hasGroups={hasGroups}
        t={t}
        title="history_title"
        searchPlaceholder="history_search_placeholder"
        search={search}
        searchRef={searchRef}
        filters={filters}
        onFilters={changeFilters}
        counts={counts}
        tags={tags}
        groupDraftOpen={draft.open}
        extra={
          <>
            {loadedWaiting.length > 0 && (
              <Button size="small" data-action="recognize-loaded" onClick={() => void recogniseRecords(loadedWaiting, true)}>
                {t("batch_ocr_loaded_pending")}
              </Button>
            )}
            <Button size="small" onClick={() => setBlurred((b) => !b)}>{t(blurred ? "history_show_content" : "history_hide_content")}</Button>
            <Button size="small" ref={selection.toggleButton} type={selecting ? "primary" : "default"} onClick={() => selection.setMode(!selecting)}>
              {t("history_select_mode")}
            </Button>
          </>
        }
      />
      {selecting && (
        <div className="history-selection-bar" role="toolbar">
          <Checkbox
            checked={items.length > 0 && items.filter((i) => !i.pinned).every((i) => selected.has(i.id))}
            onChange={(e) => setSelected(e.target.checked ? new Set(items.filter((i) => !i.pinned).map((i) => i.id)) : new Set())}
          >
            {t("history_select_all")}
          </Checkbox>
          <span>{t("history_selected_count", selected.size)}</span>
          <Button size="small" disabled={selected.size === 0 || items.some((i) => selected.has(i.id) && isPrivateRecord(i))} onClick={copySelectedPaths}>
            {t("history_copy_paths")}
          </Button>
          <SelectionPinsAndTags t={t} kind="ocr" scope="history" selection={selectedItems} onTagged={applyTags} />
          <SelectionArchiveButton t={t} kind="ocr" selection={selectedItems} onDone={() => selection.setMode(false)} />
          {selectedWaiting.length > 0 && (
            <Button size="small" data-bulk="recognize" onClick={() => void recogniseRecords(selectedWaiting, true)}>
              {t("history_recognize_n", selectedWaiting.length)}
            </Button>
          )}
          <SelectionDeleteButton t={t} count={selected.size} disabled={busy} onDelete={(anchor) => runDelete(selectedItems, () => anchor() ?? listRef.current)} />
        </div>
      )}
      {list.error && list.items.length > 0 && <div className="history-inline-error" role="alert">{list.error}</div>}
      <div
        ref={listRef}
        tabIndex={-1}
        className={`history-list${blurred ? " blurred" : ""}`}
        role="listbox"
        aria-label={t("history_title")}
        aria-multiselectable={selecting}
        onKeyDown={(e) => moveRowFocus(e)}
        onPointerDown={selection.onPointerDown}
      >
        {pendingRows.map((row) => (
          <div key={row.key} className="history-row pending" role="status">
            <img className="history-thumb" src={row.thumbUrl} alt="" />
            <Spin size="small" /> {t("msg_saving_image")}
          </div>
        ))}
        {(draft.reviewing ? items.filter((item) => draft.ids.has(item.id)) : items).slice(0, rowsLimit).map((item) => (
          <ImageRow
            key={item.id}
            t={t}
            item={item}
            index={indexOf(item)}
            selecting={selecting || draft.open}
            selected={draft.open ? draft.ids.has(item.id) : selected.has(item.id)}
            current={item.id === shownId}
            disabled={busy}
            handlers={rowHandlers}
            onTagFilter={addTagFilter}
            search={filters.search}
          />
        ))}
        {/* At the end of what scrolls, not while rows wait to be drawn: the next page would be
            asked with this one unseen. */}
        {items.length <= rowsLimit && <HistoryLoadMore t={t} filters={filters} list={list} />}
      </div>
      <ListState
        t={t}
        loading={list.loading}
        error={list.error}
        errorTitle="history_load_failed_title"
        errorDescription="history_load_failed_desc"
        onRetry={() => void list.load()}
        errorExtra={<Button size="small" onClick={() => void openDataDirectory(t)}>{t("history_open_data_dir")}</Button>}
        count={items.length + pendingRows.length}
        filters={filters}
        counts={counts}
        emptyText="history_empty"
        onClear={() => clearAll(filters, changeFilters, search.flush, () => searchRef.current?.focus())}
        onIncludeArchive={() => changeFilters({ ...filters, includeArchived: true })}
      />
    </div>
  );
}

async function openDataDirectory(t: Translator): Promise<void> {
  try {
    const dir = await getConfigDir();
    await openFolder({ path: String(dir) });
  } catch (error) {
    toast({ kind: "error", text: `${t("history_open_data_dir")}: ${errorText(error)}` });
  }
}

interface ImageRowHandlers {
  /** Shift extends a selection from the last plainly toggled row. */
  activate: (item: ImageHistoryItem, event?: { shiftKey?: boolean }) => void;
  menuFor: (item: ImageHistoryItem) => MenuItem[];
}

// A row redraws only when its own record, number, selection or the list's busy state changes.
const ImageRow = memo(function ImageRow(props: {
  t: Translator;
  item: ImageHistoryItem;
  index: number | null;
  selecting: boolean;
  selected: boolean;
  current: boolean;
  disabled: boolean;
  handlers: { readonly current: ImageRowHandlers };
  onTagFilter: (tagId: string) => void;
  search: string;
}) {
  const { t, item, handlers } = props;
  // The menu follows the record and the busy state; its actions read the list's latest state.
  const menu = useMemo(() => handlers.current.menuFor(item), [handlers, item, props.disabled, t]);
  const concealed = isPrivateRecord(item);
  const summary = imageSummary(item);
  const lines = lineCount(item.result);
  const hasImage = !!item.imagePath || typeof item.imageAssetFilePk === "number";
  // An annotated image shows as annotated, here as in the preview.
  const shown = useAnnotatedImageSource(item.imagePath && !concealed ? { path: item.imagePath, assetFilePk: item.imageAssetFilePk } : null, item.hasAnnotation === true);
  const thumb = useImageUrl(shown, true);
  const preview = () => hasImage && !concealed && hoverPreview({ kind: "ocr", id: item.id, record: item });
  return (
    <HistoryRow
      t={t}
      kind="ocr"
      item={item}
      pinned={item.pinned === true}
      concealed={concealed}
      index={props.index}
      selecting={props.selecting}
      selected={props.selected}
      current={props.current}
      thumb={<span className={ROW_CLASS.thumbBox}>{thumb.state === "ready" ? <img className={ROW_CLASS.thumb} src={thumb.url} alt="" /> : null}</span>}
      summary={summary.kind === "text" ? <Highlighted text={summary.text} search={props.search} /> : t(summary.kind === "pending" ? "history_pending_ocr" : "history_no_text_detected")}
      summaryMuted={summary.kind !== "text"}
      badges={
        <>
          {lines > 0 && <span>{t("history_line_count", lines)}</span>}
          {(item.versionCount ?? 0) > 1 && <span>{t("history_version_count", item.versionCount)}</span>}
        </>
      }
      menu={menu}
      disabled={props.disabled}
      onActivate={(event) => handlers.current.activate(item, event)}
      onPreview={preview}
      onLeave={() => leavePreview()}
      onFocusLeave={leavePreviewForFocus}
      onTagFilter={props.onTagFilter}
    />
  );
});

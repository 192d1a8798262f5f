// The pasted-content and file-reference history lists (and their favorites-only variants): the
// filters bar, rows with their badges, record menus, the selection toolbar and deletion, kept
// current by reloads that keep the loaded rows plus what was added in the background.
import { Button, Checkbox, type InputRef } from "antd";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen } from "../../ipc";
import { errorText, shownErrorText } from "../../feedback/failureNotice";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { closePreview, copyFiles, copyImage, copyText, hoverPreview, leavePreview, leavePreviewForFocus, pinPreview, updatePreviewRecord, type PreviewTarget, useImageUrl, Highlighted, referenceLocations } from "../../record-lists";
import { RecordPreviewOverlay } from "../record-preview";
import {
  pageReader,
  queryActivePasteSnippets,
  queryActivePathReferences,
  queryFavoritePasteSnippets,
  queryFavoritePathReferences,
  setPasteFavorite,
  setPathReferenceFavorite,
  type PageCommand,
  type PasteItem,
  type PathItem,
} from "./api";
import { displayIndexOf, NO_FILTERS, type HistoryFilters } from "../../record-lists/historyPaging";
import { archiveMenuItem, clearAll, FiltersBar, useKindHasGroups, HistoryLoadMore, ListState, moveRowFocus, SelectionArchiveButton, SelectionDeleteButton, SelectionPinsAndTags } from "./HistoryListParts";
import { useFilterChanges, useGroupDraftRows, useRowSelection, useScopeCounts, useTagNavigationTarget, useTags } from "./HistoryListParts";
import { startGroupDraft } from "../../grouping";
import { useHistoryList } from "./useHistoryList";
import { HistoryRow } from "./HistoryRow";
import { rowAnchor, useHistoryDeletion, useHistoryPins } from "./rowActions";
import type { MenuItem } from "../../record-lists";
import { useLatest, usePinnedRows, type PinnedRow } from "./stableRows";
import "./history.css";
import { checkPathExists, openFolder, readTextSnippet } from "../../desktop/api";
import { isPrivateRecord, type RecordKind } from "../../records";
import { burstCoalescer } from "../../state/burstCoalescer";

type Kind = Exclude<RecordKind, "ocr">;
type Item = PasteItem | PathItem;

interface KindConfig {
  kind: Kind;
  workspace: string;
  title: MessageKey;
  searchPlaceholder: MessageKey;
  emptyText: MessageKey;
  loadFailed: MessageKey;
  active: PageCommand;
  favorites: PageCommand;
  setFavorite: (args: { recordId: string; favorite: boolean }) => Promise<Item | null>;
  deleteFilesSetting: string;
}

const CONFIG: Record<Kind, KindConfig> = {
  paste: {
    kind: "paste",
    workspace: "paste",
    title: "text_tab_history",
    searchPlaceholder: "history_search_placeholder",
    emptyText: "text_no_snippets",
    loadFailed: "text_history_load_failed",
    active: queryActivePasteSnippets,
    favorites: queryFavoritePasteSnippets,
    setFavorite: setPasteFavorite,
    deleteFilesSetting: "delete_paste_files_immediately",
  },
  path_ref: {
    kind: "path_ref",
    workspace: "path",
    title: "path_ref_list_title",
    searchPlaceholder: "path_ref_search_placeholder",
    emptyText: "path_ref_empty",
    loadFailed: "path_ref_load_failed",
    active: queryActivePathReferences,
    favorites: queryFavoritePathReferences,
    setFavorite: setPathReferenceFavorite,
    deleteFilesSetting: "delete_path_files_immediately",
  },
};

const isPrivate = (item: Item) => isPrivateRecord(item);
const filePathOf = (kind: Kind, item: Item): string => (kind === "paste" ? (item as PasteItem).path ?? "" : referenceLocations(item as PathItem).file);
const isMissing = (kind: Kind, item: Item): boolean =>
  kind === "paste" ? (item as PasteItem).fileStatus === "missing" : (item as PathItem).exists === false;

export function KindHistoryList(props: { t: Translator; kind: Kind; favoritesOnly?: boolean }) {
  const { t, kind } = props;
  const config = CONFIG[kind];
  const favoritesVariant = props.favoritesOnly === true;
  const [filters, setFilters] = useState<HistoryFilters>(NO_FILTERS);
  const draft = useGroupDraftRows(kind, !favoritesVariant);
  const listRef = useRef<HTMLDivElement>(null);
  const selection = useRowSelection(() => itemsRef.current.map((item) => item.id), listRef, filters.includeArchived);
  const { selecting, selected, setSelected } = selection;
  const searchRef = useRef<InputRef>(null);
  const read = useMemo(() => pageReader<Item>(favoritesVariant ? config.favorites : config.active), [config, favoritesVariant]);
  const list = useHistoryList<Item>(read, filters);
  const { counts, refresh: refreshCounts } = useScopeCounts(kind);
  const tags = useTags();
  const hasGroups = useKindHasGroups(kind);
  const { pins, refresh: refreshPins, toggle: togglePin } = useHistoryPins(kind, favoritesVariant ? "favorites" : "history");
  const filtersRef = useRef(filters);
  filtersRef.current = filters;
  const itemsRef = useRef(list.items);
  itemsRef.current = list.items;
  const handled = useRef(0);
  const pendingAdded = useRef(0);

  const { changeFilters, search, addTagFilter } = useFilterChanges(filtersRef, setFilters, setSelected);
  useTagNavigationTarget(kind, !favoritesVariant, changeFilters, search.flush);

  // Background additions: a reload that keeps the loaded rows plus the added ones; only an
  // applied reload counts them as handled.
  const reloadAdded = useCallback(
    async (added: number) => {
      pendingAdded.current += added;
      const asked = pendingAdded.current;
      const outcome = await list.reload(asked);
      if (outcome === "applied") {
        handled.current += asked;
        pendingAdded.current = Math.max(0, pendingAdded.current - asked);
      }
      refreshCounts();
      return outcome;
    },
    [list, refreshCounts],
  );

  // A burst of additions (files imported or synced one by one) makes a few reloads, not one each.
  // It outlives the listeners below, which are made again on every render.
  const reloadAddedRef = useLatest(reloadAdded);
  const additions = useMemo(() => {
    let arrived = 0;
    const burst = burstCoalescer(() => {
      const count = arrived;
      arrived = 0;
      void reloadAddedRef.current(count);
    });
    return {
      add(count: number) {
        arrived += count;
        burst.ask();
      },
      cancel: burst.cancel,
    };
  }, [reloadAddedRef]);
  useEffect(() => additions.cancel, [additions]);

  useEffect(() => {
    const added = additions.add;
    const unlisteners: Array<Promise<() => void>> = [
      listen<{ kind?: string; count?: number }>("clipboard-collection-saved", (e) => {
        if (e.payload?.kind === kind) added(Number(e.payload.count) || 1);
      }),
      listen<{ workspace?: string }>("workspace-content-added", (e) => {
        if (e.payload?.workspace === config.workspace) added(1);
      }),
    ];
    const onReload = (e: Event) => {
      // Records collected in the background: this kind's come through the additions above, and
      // other kinds' leave this list and its pins as they are.
      if ((e as CustomEvent).detail?.background === true) return;
      void list.reload();
      refreshPins();
    };
    const onFavorite = (e: Event) => {
      const d = (e as CustomEvent).detail as { id?: string; favoritedAt?: number | null } | undefined;
      if (kind !== "paste" || !d?.id) return;
      if (favoritesVariant || filtersRef.current.onlyFavorites) return void list.reload();
      list.edit((rows) => rows.map((row) => (row.id === d.id ? { ...row, favoritedAt: d.favoritedAt ?? null } : row)));
    };
    const onPasteChanged = (e: Event) => {
      const record = (e as CustomEvent).detail?.record as PasteItem | undefined;
      if (kind !== "paste" || !record?.id) return;
      list.edit((rows) => rows.map((row) => (row.id === record.id ? { ...row, ...record } : row)));
      void list.reload();
    };
    const onRelocated = (e: Event) => {
      const d = (e as CustomEvent).detail as (PathItem & { previousOriginalPath?: string }) | undefined;
      if (kind !== "path_ref" || !d?.id) return;
      list.edit((rows) =>
        rows.map((row) => (row.id === d.id && (row as PathItem).original_path === d.previousOriginalPath ? { ...row, ...d, exists: true } : row)),
      );
    };
    const generic = ["tessmark:history-data-changed", "tessmark:lan-sync-history-changed", "tessmark:image-group-records-changed", "tessmark:record-note-changed"];
    for (const name of generic) window.addEventListener(name, onReload);
    window.addEventListener("tessmark:paste-favorite-changed", onFavorite);
    window.addEventListener("tessmark:paste-text-changed", onPasteChanged);
    window.addEventListener("tessmark:path-reference-relocated", onRelocated);
    return () => {
      for (const u of unlisteners) void u.then((f) => f());
      for (const name of generic) window.removeEventListener(name, onReload);
      window.removeEventListener("tessmark:paste-favorite-changed", onFavorite);
      window.removeEventListener("tessmark:paste-text-changed", onPasteChanged);
      window.removeEventListener("tessmark:path-reference-relocated", onRelocated);
    };
  }, [additions, config.workspace, favoritesVariant, kind, list, refreshPins]);

  const items = usePinnedRows(list.items, pins);
  const target = (item: Item): PreviewTarget => ({ kind, id: item.id, record: { ...item, pinned: pins.has(item.id) } });

  const click = (item: Item, index: number, event?: { shiftKey?: boolean }) => {
    if (draft.open) return draft.toggle(item.id);
    if (selecting) return selection.toggle(item.id, event?.shiftKey);
    // A private record is never previewed; the pane must not go on showing another record's text.
    if (isPrivate(item)) return closePreview();
    const strip = items.slice(Math.max(0, index - 5), index + 6).filter((x) => !isPrivate(x)).map(target);
    pinPreview(target(item), strip);
  };

  const deletion = useHistoryDeletion(t, kind, config.deleteFilesSetting, listRef, (outcome) => {
    const removed = new Set(outcome.removedIds);
    list.edit((rows) => rows.filter((row) => !removed.has(row.id)), -removed.size);
    for (const id of removed) updatePreviewRecord(kind, id, null);
    setSelected((s) => new Set([...s].filter((id) => !removed.has(id))));
    // A selection deleted in full leaves selection mode; kept favorites stay selected.
    if (outcome.failedIds.length === 0 && selected.size > 0 && [...selected].every((id) => removed.has(id))) selection.setMode(false);
    refreshCounts();
  });
  const busy = deletion.busy;
  const runDelete = (records: Item[], anchor: () => HTMLElement | null) =>
    deletion.confirm(
      records.map((r) => ({
        id: r.id,
        path: (r as PasteItem).path,
        favorite: !!r.favoritedAt,
        // Saved versions of a pasted text go with it.
        versions: kind === "paste" && (r as PasteItem).kind !== "image" ? Number((r as PasteItem).versionCount ?? 0) || 0 : 0,
      })),
      anchor,
    );

  const setFavorite = async (item: Item, favorite: boolean) => {
    try {
      const updated = await config.setFavorite({ recordId: item.id, favorite });
      const favoritedAt = updated && typeof updated === "object" ? updated.favoritedAt ?? null : favorite ? Date.now() : null;
      if (favoritesVariant && !favorite) list.edit((rows) => rows.filter((row) => row.id !== item.id), -1);
      else list.edit((rows) => rows.map((row) => (row.id === item.id ? { ...row, ...(updated ?? {}), favoritedAt } : row)));
      if (kind === "paste") window.dispatchEvent(new CustomEvent("tessmark:paste-favorite-changed", { detail: { id: item.id, favoritedAt } }));
      else window.dispatchEvent(new CustomEvent("tessmark:path-favorite-changed", { detail: { id: item.id, favoritedAt } }));
      refreshCounts();
    } catch (error) {
      toast({ kind: "error", text: t("favorite_update_failed_detail", shownErrorText(t, error)) });
    }
  };

  const copyContent = async (item: Item) => {
    const paste = item as PasteItem;
    if (paste.kind === "image") return void copyImage(paste.path ?? "");
    try {
      const text = await readTextSnippet({ path: paste.path ?? "" });
      // The item may have become private while its text was read.
      const now = itemsRef.current.find((row) => row.id === item.id);
      if (now && isPrivate(now)) return toast({ kind: "warning", text: t("history_private_hidden") });
      await copyText(typeof text === "string" ? text : "", "msg_copied_text");
    } catch (error) {
      toast({ kind: "error", text: `${t("msg_copy_failed")} ${errorText(error)}` });
    }
  };

  const reveal = async (item: Item) => {
    try {
      const path = filePathOf(kind, item);
      const exists = await checkPathExists({ path });
      if (exists !== true) {
        toast({ kind: "warning", text: t("path_ref_preview_missing_file") });
        window.dispatchEvent(new CustomEvent("tessmark:path-availability-changed", { detail: { id: item.id, path, exists: false } }));
        if (kind === "path_ref") list.edit((rows) => rows.map((row) => (row.id === item.id ? { ...row, exists: false } : row)));
        return;
      }
      const folder = path.slice(0, Math.max(1, path.lastIndexOf("/")));
      await openFolder({ path: folder });
    } catch (error) {
      toast({ kind: "error", text: `${t("text_reveal_failed")} ${errorText(error)}` });
    }
  };

  const menuFor = (item: Item & { pinned: boolean }): MenuItem[] => {
    const hidden = isPrivate(item);
    const missing = isMissing(kind, item);
    const paste = item as PasteItem;
    const run = (key: string) => () => void onMenu(item, key);
    const entries: MenuItem[] = [
      ...(kind === "paste" && !favoritesVariant ? [{ key: "group", label: t("content_group"), onClick: run("group") }] : []),
      { key: "pin", label: t(item.pinned ? "history_menu_unpin" : "history_menu_pin"), onClick: run("pin") },
      { key: "favorite", label: t(item.favoritedAt ? "history_menu_unfavorite" : "history_menu_favorite"), onClick: run("favorite") },
      { type: "divider", key: "copy-divider" },
    ];
    if (kind === "paste") {
      entries.push(
        paste.kind === "image"
          ? { key: "copy", label: t("copy_image_to_clipboard"), disabled: hidden || missing, onClick: run("copy") }
          : { key: "copy", label: t("copy_text"), disabled: hidden, onClick: run("copy") },
      );
      if (paste.kind !== "image") {
        entries.push({ key: "edit", label: t("paste_menu_edit"), disabled: hidden, onClick: run("edit") });
        entries.push({ key: "versions", label: t("paste_menu_versions"), disabled: hidden || (paste.versionCount ?? 0) === 0, onClick: run("versions") });
      }
    }
    if (kind === "path_ref") entries.push({ key: "copy-file", label: t("copy_file"), disabled: hidden || missing, onClick: run("copy-file") });
    entries.push(
      { key: "copy-path", label: t("text_copy_path"), disabled: hidden, onClick: run("copy-path") },
      { key: "reveal", label: t(kind === "paste" ? "paste_menu_open_folder" : "path_ref_reveal"), disabled: hidden || missing, onClick: run("reveal") },
      { key: "select", label: t("history_menu_select"), onClick: run("select") },
      archiveMenuItem(t, kind, item),
      { type: "divider", key: "delete-divider" },
      { key: "delete", label: t("delete"), danger: true, disabled: busy, onClick: run("delete") },
    );
    return entries;
  };

  const onMenu = async (item: Item & { pinned: boolean }, key: string) => {
    try {
      if (key === "group") {
        // The record starts a group draft, or joins the one already open.
        selection.setMode(false);
        if (draft.open) draft.toggle(item.id);
        else startGroupDraft({ members: [{ kind, id: item.id }], browseKind: kind });
      } else if (key === "pin") await togglePin(item.id, !item.pinned);
      else if (key === "favorite") await setFavorite(item, !item.favoritedAt);
      else if (key === "copy") await copyContent(item);
      else if (key === "edit" || key === "versions")
        window.dispatchEvent(new CustomEvent("tessmark:paste-text-edit-request", { detail: { recordId: item.id, mode: key === "edit" ? "edit" : "versions" } }));
      else if (key === "copy-path") await copyText(filePathOf(kind, item), "msg_copied_file_path");
      else if (key === "copy-file") await copyFiles([filePathOf(kind, item)]);
      else if (key === "reveal") await reveal(item);
      else if (key === "select") {
        selection.setMode(true, [item.id]);
      } else if (key === "delete") runDelete([item], rowAnchor(listRef, item.id));
    } catch (error) {
      toast({ kind: "error", text: errorText(error) });
    }
  };

  const rowHandlers = useLatest<KindRowHandlers>({
    hover: (item) => !isPrivate(item) && hoverPreview(target(item)),
    activate: (item, event) => click(item, itemsRef.current.findIndex((row) => row.id === item.id), event),
    menuFor,
  });

  const selectedItems = useMemo(() => items.filter((i) => selected.has(i.id)), [items, selected]);
  const applyTags = useCallback(
    (records: Array<{ id: string; tagIds: string[] }>) => {
      const tagsOf = new Map(records.map((r) => [r.id, r.tagIds]));
      list.edit((rows) => rows.map((row) => (tagsOf.has(row.id) ? { ...row, tagIds: tagsOf.get(row.id) } : row)));
    },
    [list],
  );
  const copySelectedPaths = () => {
    const paths = selectedItems.map((item) => filePathOf(kind, item)).filter(Boolean);
    void copyText(paths.join("\n"), "history_copied_paths", paths.length);
  };

  const extra: ReactNode = (
    <Button size="small" ref={selection.toggleButton} type={selecting ? "primary" : "default"} onClick={() => selection.setMode(!selecting)}>
      {t("history_select_mode")}
    </Button>
  );
  return (
    <div className={`history-view ${kind}-history`} data-history-kind={kind}>
      {deletion.dialog}
      <RecordPreviewOverlay t={t} />
      <FiltersBar
        hasGroups={hasGroups}
        t={t}
        title={favoritesVariant ? "favorites_title" : config.title}
        searchPlaceholder={config.searchPlaceholder}
        search={search}
        searchRef={searchRef}
        filters={filters}
        onFilters={changeFilters}
        counts={counts}
        tags={tags}
        favoritesVariant={favoritesVariant}
        groupDraftOpen={draft.open}
        extra={extra}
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
          <Button size="small" disabled={selected.size === 0 || selectedItems.some(isPrivate)} onClick={copySelectedPaths}>{t("history_copy_paths")}</Button>
          <Button size="small" disabled={selected.size === 0} onClick={() => void Promise.all(selectedItems.map((i) => setFavorite(i, selectedItems.some((x) => !x.favoritedAt))))}>
            {t(selectedItems.length > 0 && selectedItems.every((x) => x.favoritedAt) ? "history_menu_unfavorite" : "history_menu_favorite")}
          </Button>
          <SelectionPinsAndTags t={t} kind={kind} scope={favoritesVariant ? "favorites" : "history"} selection={selectedItems} onTagged={applyTags} />
          <SelectionArchiveButton t={t} kind={kind} selection={selectedItems} onDone={() => selection.setMode(false)} />
          <SelectionDeleteButton t={t} count={selected.size} disabled={busy} onDelete={(anchor) => runDelete(selectedItems, () => anchor() ?? listRef.current)} />
        </div>
      )}
      {list.error && list.items.length > 0 && <div className="history-inline-error" role="alert">{list.error}</div>}
      <div ref={listRef} tabIndex={-1} className="history-list" role="listbox" aria-label={t(config.title)} aria-multiselectable={selecting} onKeyDown={(e) => moveRowFocus(e)} onPointerDown={selection.onPointerDown}>
        {(draft.reviewing ? items.filter((item) => draft.ids.has(item.id)) : items).map((item) => (
          <KindRow
            key={item.id}
            t={t}
            kind={kind}
            item={item}
            index={displayIndexOf(item, list.displayIndices)}
            search={filters.search}
            selecting={selecting || draft.open}
            selected={draft.open ? draft.ids.has(item.id) : selected.has(item.id)}
            disabled={busy}
            handlers={rowHandlers}
            onTagFilter={addTagFilter}
          />
        ))}
        {/* At the end of what scrolls: below it, it would be in view at once and load every page. */}
        <HistoryLoadMore t={t} filters={filters} list={list} />
      </div>
      <ListState
        t={t}
        loading={list.loading}
        error={list.error}
        errorTitle={favoritesVariant ? "favorites_load_failed" : config.loadFailed}
        onRetry={() => void list.load()}
        count={items.length}
        filters={filters}
        counts={counts}
        emptyText={favoritesVariant ? "favorites_empty" : config.emptyText}
        onClear={() => clearAll(filters, changeFilters, search.flush, () => searchRef.current?.focus())}
        onIncludeArchive={() => changeFilters({ ...filters, includeArchived: true })}
      />
    </div>
  );
}

interface KindRowHandlers {
  hover: (item: PinnedRow<Item>) => void;
  /** Shift extends a selection from the last plainly toggled row. */
  activate: (item: PinnedRow<Item>, event?: { shiftKey?: boolean }) => void;
  menuFor: (item: PinnedRow<Item>) => MenuItem[];
}

// A row redraws only when its own record, number, selection or the list's busy state changes.
const KindRow = memo(function KindRow(props: {
  t: Translator;
  kind: Kind;
  item: PinnedRow<Item>;
  index: number | null;
  search: string;
  selecting: boolean;
  selected: boolean;
  disabled: boolean;
  handlers: { readonly current: KindRowHandlers };
  onTagFilter: (tagId: string) => void;
}) {
  const { t, item, kind, handlers } = props;
  // The menu follows the record and the busy state; its actions read the list's latest state.
  const menu = useMemo(() => handlers.current.menuFor(item), [handlers, item, props.disabled, t]);
  const paste = item as PasteItem;
  const path = item as PathItem;
  const label = kind === "paste" ? (paste.kind === "image" ? t("paste_image_item") : (paste.preview ?? "").replace(/\s+/g, " ").trim()) : path.filename ?? path.original_path ?? "";
  // A pasted image shows its picture, unless the record is private.
  const pastedImage = kind === "paste" && paste.kind === "image" && !!paste.path && !isPrivate(item);
  const thumb = useImageUrl(pastedImage ? { path: paste.path! } : null, true);
  return (
    <HistoryRow
      t={t}
      kind={kind}
      item={item}
      pinned={item.pinned}
      concealed={isPrivate(item)}
      index={props.index}
      selecting={props.selecting}
      selected={props.selected}
      thumb={
        kind === "paste" && paste.kind === "image" ? (
          <span className="history-thumb-box">{thumb.state === "ready" ? <img className="history-thumb" src={thumb.url} alt="" /> : null}</span>
        ) : undefined
      }
      summary={<Highlighted text={label} search={props.search} />}
      badges={
        <>
          {kind === "paste" && paste.kind !== "image" && (paste.line_count ?? 0) > 0 && <span>{t("history_line_count", paste.line_count)}</span>}
          {kind === "paste" && typeof paste.lastEditedAt === "number" && <span>{t("paste_edited")}</span>}
          {kind === "path_ref" && path.exists === false && <span className="history-row-badge warning">{t("path_ref_source_missing")}</span>}
          {kind === "path_ref" && path.backup_path && <span className="history-row-badge">{t("path_ref_has_backup")}</span>}
        </>
      }
      menu={menu}
      disabled={props.disabled}
      onActivate={(event) => handlers.current.activate(item, event)}
      onPreview={() => handlers.current.hover(item)}
      onLeave={() => leavePreview()}
      onFocusLeave={leavePreviewForFocus}
      onTagFilter={props.onTagFilter}
    />
  );
});

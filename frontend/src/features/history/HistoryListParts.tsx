// Pieces every per-kind history list shares: the filters bar, the scope summary, tag names, the
// empty, loading and failure states, load-more, the selection's pin and tag actions, and keyboard
// movement between rows.
import { Alert, Button, Input, Select, Spin, Switch } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { dragSelection, rangeKeys, useDragSelection, escapeLeavesSelection } from "../../record-lists";
import { idsWithout, useSyncArchivedLeaveSelection } from "../lan-sync";
import { toast } from "../../feedback/toast";
import { BatchTagEditor, subscribeTagNavigation, takeTagNavigation, listTags, tagDisplayName } from "../../record-tags";
import { toggleDraftMember, useGroupDraft, useContentGroups, useKindGroups } from "../../grouping";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { MenuItem } from "../../record-lists";
import { LoadMore } from "./LoadMore";
import { clearedFilters, filtersKey, hasActiveFilter, NO_FILTERS, type HistoryFilters } from "../../record-lists/historyPaging";
import { readScopeSummary, type ScopeCounts, HISTORY_EVENTS } from "./api";
import { actionFailureText, setScopeArchive, setScopePins, type PinScope, type RecordKind } from "../../records";

export const SEARCH_DELAY_MS = 250;

/** The search text as typed, and the text applied 250 ms after the last keystroke. */
export function useDebouncedSearch(onApply: (search: string) => void): { value: string; setValue: (v: string) => void; flush: (v: string) => void } {
  const [value, setValueState] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const apply = useRef(onApply);
  apply.current = onApply;
  const setValue = useCallback((v: string) => {
    setValueState(v);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => apply.current(v), SEARCH_DELAY_MS);
  }, []);
  const flush = useCallback((v: string) => {
    if (timer.current) clearTimeout(timer.current);
    setValueState(v);
    apply.current(v);
  }, []);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return { value, setValue, flush };
}

/** A list's filter changes: each clears the selection; typed search applies once typing pauses. */
export function useFilterChanges(
  filtersRef: { readonly current: HistoryFilters },
  setFilters: (next: HistoryFilters) => void,
  setSelected: (next: Set<string>) => void,
) {
  const changeFilters = useCallback(
    (next: HistoryFilters) => {
      setFilters(next);
      setSelected(new Set());
    },
    [setFilters, setSelected],
  );
  const search = useDebouncedSearch((value) => changeFilters({ ...filtersRef.current, search: value }));
  const addTagFilter = useCallback(
    (tagId: string) => {
      const current = filtersRef.current;
      if (!current.tagIds.includes(tagId)) changeFilters({ ...current, tagIds: [...current.tagIds, tagId] });
    },
    [changeFilters, filtersRef],
  );
  return { changeFilters, search, addTagFilter };
}

/**
 * Takes the tag manager's request for this kind's records of a tag (now or when it comes): the
 * list then shows that tag alone, archived records included, as the manager's count does.
 */
export function useTagNavigationTarget(kind: RecordKind, enabled: boolean, changeFilters: (next: HistoryFilters) => void, clearSearch: (v: string) => void): void {
  useEffect(() => {
    if (!enabled) return;
    const take = () => {
      const request = takeTagNavigation((wanted) => wanted === kind);
      if (!request) return;
      clearSearch("");
      changeFilters({ ...NO_FILTERS, tagIds: [request.tagId], includeArchived: true });
    };
    take();
    return subscribeTagNavigation(take);
  }, [kind, enabled, changeFilters, clearSearch]);
}

/** The kind's archive and favourite counts, re-read on the history window events. */
export function useScopeCounts(kind: RecordKind): { counts: ScopeCounts | null; refresh: () => void } {
  const [counts, setCounts] = useState<ScopeCounts | null>(null);
  const gen = useRef(0);
  const queued = useRef(false);
  const refresh = useCallback(() => {
    // Asks in one run (an event heard here and by the list's own handler) make one read.
    if (queued.current) return;
    queued.current = true;
    queueMicrotask(() => {
      queued.current = false;
      const mine = ++gen.current;
      readScopeSummary().then(
        (summary) => {
          // An answer that fails its checks is ignored.
          if (mine === gen.current && summary) setCounts(summary[kind]);
        },
        (error) => console.error("[history] scope summary failed", error),
      );
    });
  }, [kind]);
  useEffect(() => {
    refresh();
    const on = () => refresh();
    for (const name of HISTORY_EVENTS) window.addEventListener(name, on);
    return () => {
      gen.current += 1;
      for (const name of HISTORY_EVENTS) window.removeEventListener(name, on);
    };
  }, [refresh]);
  return { counts, refresh };
}

export interface TagInfo {
  id: string;
  name: string;
}

/** The tag catalogue for names on rows and the tag filter. */
export function useTags(): TagInfo[] {
  const [tags, setTags] = useState<TagInfo[]>([]);
  useEffect(() => {
    let live = true;
    const read = () =>
      listTags().then(
        (answer) => live && Array.isArray(answer) && setTags(answer.filter((x) => x && typeof x.id === "string")),
        (error) => console.error("[history] tags failed", error),
      );
    void read();
    window.addEventListener("tessmark:tags-changed", read);
    return () => {
      live = false;
      window.removeEventListener("tessmark:tags-changed", read);
    };
  }, []);
  return tags;
}

export function FiltersBar(props: {
  t: Translator;
  title: MessageKey;
  searchPlaceholder: MessageKey;
  search: { value: string; setValue: (v: string) => void };
  searchRef?: React.Ref<import("antd").InputRef>;
  filters: HistoryFilters;
  onFilters: (f: HistoryFilters) => void;
  counts: ScopeCounts | null;
  tags: TagInfo[];
  favoritesVariant?: boolean;
  /** Whether any group holds records of the list's kind: the groups-only switch shows then, or while on. */
  hasGroups?: boolean;
  /** A group draft is open: the groups-only switch stays away meanwhile. */
  groupDraftOpen?: boolean;
  extra?: ReactNode;
}) {
  const { t, filters, counts } = props;
  const showArchive = (counts?.archiveCount ?? 0) > 0 || filters.includeArchived;
  const showFavorites = !props.favoritesVariant && (!!counts?.activeFavorites || !!counts?.archivedFavorites || filters.onlyFavorites);
  return (
    <div className="history-filters" role="search">
      <span className="history-filters-title">{t(props.title)}</span>
      <Input
        ref={props.searchRef}
        size="small"
        allowClear
        className="history-search"
        aria-label={t("history_search_label")}
        placeholder={t(props.searchPlaceholder)}
        value={props.search.value}
        onChange={(e) => props.search.setValue(e.target.value)}
      />
      {props.tags.length > 0 && (
        <Select
          size="small"
          mode="multiple"
          allowClear
          className="history-tag-filter"
          aria-label={t("history_tag_filter")}
          placeholder={t("history_tag_filter")}
          value={filters.tagIds}
          onChange={(tagIds: string[]) => props.onFilters({ ...filters, tagIds })}
          // A system tag's stored name is the catalogue's key; the option shows it in the user's language.
          options={props.tags.map((tag) => ({ value: tag.id, label: tagDisplayName(tag.id, new Map([[tag.id, { ...tag, rowVersion: 0, usageCount: 0 }]]), t) }))}
          maxTagCount="responsive"
        />
      )}
      {showArchive && (
        <label className="history-switch">
          <Switch size="small" checked={filters.includeArchived} onChange={(v) => props.onFilters({ ...filters, includeArchived: v })} />
          {t("history_include_archived")}
        </label>
      )}
      {showFavorites && (
        <label className="history-switch">
          <Switch size="small" checked={filters.onlyFavorites} onChange={(v) => props.onFilters({ ...filters, onlyFavorites: v })} />
          {t("history_only_favorites")}
        </label>
      )}
      {!props.favoritesVariant && !props.groupDraftOpen && (props.hasGroups || filters.groupsOnly) && (
        <label className="history-switch">
          <Switch size="small" checked={filters.groupsOnly} onChange={(v) => props.onFilters({ ...filters, groupsOnly: v })} />
          {t("history_only_groups")}
        </label>
      )}
      {props.extra}
    </div>
  );
}

/** Loading, failure and empty states; null when the list has rows to show. */
export function ListState(props: {
  t: Translator;
  loading: boolean;
  error: string | null;
  errorTitle: MessageKey;
  errorDescription?: MessageKey;
  onRetry: () => void;
  errorExtra?: ReactNode;
  count: number;
  filters: HistoryFilters;
  counts: ScopeCounts | null;
  emptyText: MessageKey;
  onClear: () => void;
  onIncludeArchive: () => void;
}) {
  const { t } = props;
  if (props.error && props.count === 0) {
    return (
      <Alert
        className="history-load-error"
        type="error"
        showIcon
        title={t(props.errorTitle)}
        description={
          <>
            {props.errorDescription && <div>{t(props.errorDescription)}</div>}
            <div className="history-error-text">{props.error}</div>
          </>
        }
        action={
          <span className="history-error-actions">
            <Button size="small" onClick={props.onRetry}>{t("retry")}</Button>
            {props.errorExtra}
          </span>
        }
      />
    );
  }
  if (props.loading && props.count === 0) {
    return (
      <div className="history-loading" role="status">
        <Spin size="small" /> {t("history_loading")}
      </div>
    );
  }
  if (props.count > 0) return null;
  const archived = (props.counts?.archiveCount ?? 0) > 0;
  if (hasActiveFilter(props.filters)) {
    return (
      <div className="history-empty" role="status">
        <div>{t("history_no_match")}</div>
        <Button type="link" size="small" onClick={props.onClear}>{t("history_clear_all_filters")}</Button>
        {archived && !props.filters.includeArchived && (
          <Button type="link" size="small" onClick={props.onIncludeArchive}>{t("history_search_include_archived")}</Button>
        )}
      </div>
    );
  }
  return (
    <div className="history-empty" role="status">
      <div>{t(props.emptyText)}</div>
      {archived && !props.filters.includeArchived && (
        <Button type="link" size="small" onClick={props.onIncludeArchive}>{t("history_view_archive")}</Button>
      )}
    </div>
  );
}

/**
 * The list's end: a failed page's error, and the shared load-more control while pages remain
 * (one load per filters and cursor, also when it scrolls into view).
 */
export function HistoryLoadMore(props: {
  t: Translator;
  filters: HistoryFilters;
  list: { nextCursor: string | null; loading: boolean; loadingMore: boolean; loadMoreError: string | null; loadMore: () => Promise<void> };
}) {
  const { t, list } = props;
  return (
    <>
      {list.loadMoreError && <Alert className="history-load-more-error" type="error" showIcon title={list.loadMoreError} />}
      {list.nextCursor && (
        <LoadMore
          t={t}
          className="history-load-more"
          pageKey={`${filtersKey(props.filters)}\u0000${list.nextCursor}`}
          // A reload running counts too: a page asked meanwhile is dropped and may be asked again.
          loading={list.loading || list.loadingMore}
          onLoad={() => void list.loadMore()}
        />
      )}
    </>
  );
}

/** Clearing the filters also clears the typed search and focuses the field. */
export function clearAll(filters: HistoryFilters, onFilters: (f: HistoryFilters) => void, flush: (v: string) => void, focus: () => void): void {
  flush("");
  onFilters(clearedFilters(filters));
  focus();
}

/** Arrow keys move the focus between rows of a list; Home and End jump to its ends. */
export function moveRowFocus(e: React.KeyboardEvent<HTMLElement>, rowSelector = "[data-history-row]"): boolean {
  if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) return false;
  const list = e.currentTarget;
  const rows = [...list.querySelectorAll<HTMLElement>(rowSelector)];
  if (rows.length === 0) return false;
  const at = rows.findIndex((row) => row === document.activeElement || row.contains(document.activeElement));
  let next = at;
  if (e.key === "ArrowDown") next = at < 0 ? 0 : Math.min(rows.length - 1, at + 1);
  else if (e.key === "ArrowUp") next = at < 0 ? 0 : Math.max(0, at - 1);
  else if (e.key === "Home") next = 0;
  else next = rows.length - 1;
  e.preventDefault();
  rows[next].focus();
  rows[next].scrollIntoView?.({ block: "nearest" });
  return true;
}

/** Whether any group, cross-kind or of the kind alone, holds records of `kind`. */
export function useKindHasGroups(kind: RecordKind): boolean {
  const content = useContentGroups();
  const own = useKindGroups(kind);
  return own.groups.length > 0 || content.groups.some((group) => group.members.some((member) => member.kind === kind));
}

/**
 * The selection bar's pin and tag actions: pin the selection when any of it is unpinned, else
 * unpin it (with the undo toast of the shared pin operation), and the batch tag editor.
 */
/**
 * Archives the records, or moves them back when every one is archived already. The lists reload
 * from the content broadcast; the archive counts of the filters bar are read again.
 */
export async function toggleArchive(t: Translator, kind: RecordKind, records: ReadonlyArray<{ id: string; archiveMonth?: string | null }>): Promise<void> {
  const archive = records.some((record) => !record.archiveMonth);
  try {
    await setScopeArchive(
      records.map((record) => ({ kind, id: record.id })),
      archive,
      t,
    );
  } catch (error) {
    const text = actionFailureText(error, t);
    if (text) toast({ kind: "error", text });
  } finally {
    window.dispatchEvent(new CustomEvent("tessmark:history-summary-invalidated"));
  }
}

/** The record menu's archive item: "Archive", or "Restore" for an archived record. */
export function archiveMenuItem(t: Translator, kind: RecordKind, record: { id: string; archiveMonth?: string | null }): MenuItem {
  return { key: "archive", label: t(record.archiveMonth ? "content_restore" : "content_archive"), onClick: () => void toggleArchive(t, kind, [record]) };
}

/** The selection bar's archive button. */
export function SelectionArchiveButton(props: { t: Translator; kind: RecordKind; selection: ReadonlyArray<{ id: string; archiveMonth?: string | null }>; onDone: () => void }) {
  const { t, kind, selection } = props;
  const [running, setRunning] = useState(false);
  const archive = selection.some((record) => !record.archiveMonth);
  return (
    <Button
      size="small"
      data-bulk="archive"
      loading={running}
      disabled={selection.length === 0}
      onClick={() => {
        setRunning(true);
        void toggleArchive(t, kind, selection).finally(() => {
          setRunning(false);
          props.onDone();
        });
      }}
    >
      {t(archive ? "content_archive_selected" : "content_restore_selected")}
    </Button>
  );
}

export function SelectionPinsAndTags(props: {
  t: Translator;
  kind: RecordKind;
  scope: PinScope;
  selection: ReadonlyArray<{ id: string; pinned?: boolean }>;
  onTagged: (records: Array<{ id: string; tagIds: string[] }>) => void;
}) {
  const { t, kind, selection } = props;
  const refs = useMemo(() => selection.map((item) => ({ kind, id: item.id })), [kind, selection]);
  const [pinning, setPinning] = useState(false);
  const pin = selection.some((item) => !item.pinned);
  const togglePins = async () => {
    setPinning(true);
    try {
      await setScopePins(refs, props.scope, pin, t);
    } catch (error) {
      const text = actionFailureText(error, t);
      if (text) toast({ kind: "error", text });
    } finally {
      setPinning(false);
    }
  };
  return (
    <>
      <Button size="small" data-bulk="pin" loading={pinning} disabled={selection.length === 0} onClick={() => void togglePins()}>
        {t(pin ? "bulk_pin_n" : "bulk_unpin_n", selection.length)}
      </Button>
      <BatchTagEditor t={t} references={refs} onApplied={(_kind, records) => props.onTagged(records)} />
    </>
  );
}

export interface RowSelection {
  selecting: boolean;
  selected: Set<string>;
  setSelected: React.Dispatch<React.SetStateAction<Set<string>>>;
  /** A plain toggle moves the range anchor; with Shift the rows from the anchor to `id` join. */
  toggle: (id: string, shift?: boolean) => void;
  /** Enters (with these rows selected) or leaves selection mode. */
  setMode: (on: boolean, ids?: string[]) => void;
  /** The mode's toggle button, which gets the focus back when Escape leaves the mode. */
  toggleButton: React.RefObject<HTMLButtonElement | null>;
  /** For the list element: a press on a row may start a drag selection. */
  onPointerDown: (event: React.PointerEvent<HTMLElement>) => void;
}

/**
 * Selection mode of a list whose row ids `order` gives, with range selection by dragging over the
 * rows of `list`; Escape leaves it unless something open or edited takes the key. Records that
 * sync archives leave the selection unless the list shows archived records.
 */
export function useRowSelection(order: () => readonly string[], list: RefObject<HTMLElement | null>, showsArchived: boolean): RowSelection {
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const anchor = useRef<string | null>(null);
  const orderRef = useRef(order);
  orderRef.current = order;
  const toggleButton = useRef<HTMLButtonElement>(null);
  useSyncArchivedLeaveSelection(showsArchived, (archived) => setSelected((current) => idsWithout(current, archived)));
  const dragBase = useRef<Set<string>>(new Set());
  const drag = useDragSelection({
    enabled: selecting,
    scroller: list,
    cardSelector: "[data-history-row]",
    keyOf: (row) => row.dataset.recordId,
    order,
    begin: () => (dragBase.current = new Set(selected)),
    apply: (from, to) => setSelected(dragSelection(order(), dragBase.current, from, to)),
  });
  const { takeSwallowedClick } = drag;
  const toggle = useCallback((id: string, shift = false) => {
    if (takeSwallowedClick()) return;
    if (shift && anchor.current !== null) {
      const range = rangeKeys(orderRef.current(), anchor.current, id);
      setSelected((current) => new Set([...current, ...range]));
      return;
    }
    anchor.current = id;
    setSelected((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, [takeSwallowedClick]);
  const setMode = useCallback((on: boolean, ids: string[] = []) => {
    setSelecting(on);
    setSelected(new Set(ids));
    anchor.current = ids[0] ?? null;
  }, []);
  useEffect(() => {
    if (!selecting) return;
    const onKey = (event: KeyboardEvent) => {
      // An open preview takes Escape first.
      if (!escapeLeavesSelection(event) || document.querySelector(".record-preview-overlay")) return;
      setMode(false);
      toggleButton.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selecting, setMode]);
  return { selecting, selected, setSelected, toggle, setMode, toggleButton, onPointerDown: drag.onPointerDown };
}

/** The selection bar's delete button, where the confirmation opens. */
export function SelectionDeleteButton(props: { t: Translator; count: number; disabled: boolean; onDelete: (anchor: () => HTMLElement | null) => void }) {
  const ref = useRef<HTMLButtonElement>(null);
  return (
    <Button size="small" danger ref={ref} data-bulk="delete" disabled={props.count === 0 || props.disabled} onClick={() => props.onDelete(() => ref.current)}>
      {props.t("history_delete_n", props.count)}
    </Button>
  );
}

/**
 * A list's part in the open group draft: its kind's members, and a row toggling its record's
 * membership. Lists outside the draft's workspaces (`takesPart` false) keep their own clicks.
 */
export function useGroupDraftRows(kind: RecordKind, takesPart = true) {
  const draft = useGroupDraft();
  const ids = useMemo(() => new Set(draft.members.filter((m) => m.kind === kind).map((m) => m.id)), [draft.members, kind]);
  const toggle = useCallback((id: string) => toggleDraftMember({ kind, id }), [kind]);
  const open = takesPart && draft.open;
  return { open, reviewing: open && draft.reviewing, ids, toggle };
}

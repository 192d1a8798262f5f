// The archive browser drawer (top-bar action 4): archived records by kind and month, searched and
// paged, restored to the active history or deleted.
import { App as AntApp, Button, Checkbox, Popconfirm, Segmented, Spin } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { useFailureMessages } from "../../feedback/failureNotice";
import { RecordTime, sharedPageCache } from "../../record-lists";
import { recogniseRecords, waitingForText, type RecognisableRecord } from "../../recognition";
import { archiveBounds, lastDays, monthRange } from "../../record-lists/archiveBounds";
import { listArchiveMonths, moveArchivedHistoryToActive, mutateHistoryArchive, mutatePathRefArchive, QUERY_ARCHIVE, type ArchiveCatalogue, type ArchivedItem, type ArchiveKind } from "./api";
import { recordPreviewText } from "../../record-lists/recordLine";
import { RecordFilters, useRecordFilters } from "../../record-lists/RecordFilters";
import { ArchiveDetail, ArchiveRowTools, useHoverDetail } from "./ArchiveRowTools";
import "./archive.css";
import { broadcastContentChange, deletePasteSnippet, deleteRecord, isCancellation, queryRecordPins, setScopeArchive, type ContentItem, imageDeleteGuard } from "../../records";
import { currentSettings } from "../../app-settings";

const PAGE_SIZE = 50;
const KINDS: ArchiveKind[] = ["ocr", "paste", "path_ref"];
const EMPTY_CATALOGUE: ArchiveCatalogue = { ocr: [], paste: [], pathRef: [] };
// Lists reload when other views change records.
const RELOAD_EVENTS = ["tessmark:lan-sync-history-changed", "tessmark:image-group-records-changed", "tessmark:clipboard-collection-cleaned", "tessmark:ocr-text-revised", "tessmark:paste-text-changed"];
// The setting that says whether deleting a record of the kind also deletes its files.
const FILES_SETTING = { ocr: "delete_ocr_files_immediately", paste: "delete_paste_files_immediately", path_ref: "delete_path_files_immediately" } as const;
const monthsOf = (catalogue: ArchiveCatalogue, kind: ArchiveKind) => (kind === "path_ref" ? catalogue.pathRef : catalogue[kind]) ?? [];

function readCatalogue(answer: unknown): ArchiveCatalogue {
  const value = answer as Partial<ArchiveCatalogue> | null;
  if (!value || typeof value !== "object") throw new Error("list_archive_months returned an invalid answer");
  const list = (months: unknown) => (Array.isArray(months) ? months.filter((m) => typeof m?.month === "string").map((m) => ({ month: m.month, count: Number(m.count) || 0 })) : []);
  return { ocr: list(value.ocr), paste: list(value.paste), pathRef: list(value.pathRef) };
}

interface ListState {
  items: ArchivedItem[];
  indices: number[];
  total: number;
  cursor: string | null;
}
const EMPTY_LIST: ListState = { items: [], indices: [], total: 0, cursor: null };
const cacheKey = (queryKey: string) => `archive|${queryKey}`;

export default function ArchiveView({ t, open }: ViewProps) {
  const { message } = AntApp.useApp();
  const failures = useFailureMessages(t);
  const [catalogue, setCatalogue] = useState<ArchiveCatalogue>(EMPTY_CATALOGUE);
  const [catalogueFailed, setCatalogueFailed] = useState(false);
  const [kind, setKind] = useState<ArchiveKind>("ocr");
  const filters = useRecordFilters();
  const { search, range, setRange, tagIds } = filters;
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [list, setList] = useState<ListState>({ items: [], indices: [], total: 0, cursor: null });
  const [loading, setLoading] = useState(false);
  const [listFailed, setListFailed] = useState(false);
  const request = useRef(0);
  const [pinnedIds, setPinnedIds] = useState<ReadonlySet<string>>(new Set());
  const hover = useHoverDetail<ArchivedItem>();

  const loadCatalogue = useCallback(async () => {
    try {
      const next = readCatalogue(await listArchiveMonths());
      setCatalogue(next);
      setCatalogueFailed(false);
      window.dispatchEvent(new CustomEvent("tessmark:history-summary-invalidated"));
      return next;
    } catch {
      setCatalogueFailed(true);
      return null;
    }
  }, []);

  const bounds = useMemo(() => archiveBounds(range), [range]);
  const month = "month" in bounds ? (bounds.month as string) : null;
  const queryKey = `${kind}|${JSON.stringify(bounds)}|${search}|${tagIds.join(",")}`;
  // An automatic reload of the first page may take the cached page; the others ask the store.
  const loadPage = useCallback(
    async (cursor: string | null, automatic = false) => {
      const mine = ++request.current;
      const key = cacheKey(queryKey);
      const cached = !cursor && automatic ? (sharedPageCache.get(key) as ListState | undefined) : undefined;
      if (cached) {
        setList(cached);
        setListFailed(false);
        setLoading(false);
        return;
      }
      const revision = sharedPageCache.revisionText();
      setLoading(true);
      try {
        const page = await QUERY_ARCHIVE[kind]({
          ...bounds,
          pinnedFirst: true,
          ...(search ? { search } : {}),
          ...(tagIds.length > 0 ? { tagIds } : {}),
          cursor,
          limit: PAGE_SIZE,
        });
        if (mine !== request.current) return;
        if (!page || !Array.isArray(page.items)) throw new Error("archive page is invalid");
        const indices = Array.isArray(page.displayIndices) ? page.displayIndices : [];
        setList((before) => {
          const base = cursor ? before : EMPTY_LIST;
          const seen = new Set(base.items.map((item) => item.id));
          const fresh = page.items.map((item, at) => ({ item, index: indices[at] })).filter(({ item }) => !seen.has(item.id));
          const next = {
            items: [...base.items, ...fresh.map((f) => f.item)],
            indices: [...base.indices, ...fresh.map((f, at) => f.index ?? base.items.length + at + 1)],
            total: Number(page.total) || 0,
            cursor: page.nextCursor ?? null,
          };
          if (!cursor) sharedPageCache.set(key, next, revision);
          return next;
        });
        setListFailed(false);
      } catch (error) {
        if (mine !== request.current) return;
        if (!cursor) {
          setList(EMPTY_LIST);
          setListFailed(true);
        } else failures.error("archive_load_failed", error);
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    // queryKey names every input of the query.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [queryKey, message, t],
  );

  // Opening starts afresh: all months, no search, the first kind that has archived records.
  useEffect(() => {
    if (!open) return;
    filters.reset();
    void loadCatalogue().then((next) => {
      if (next && monthsOf(next, kind).length === 0) {
        const found = KINDS.find((k) => monthsOf(next, k).length > 0);
        if (found) setKind(found);
      }
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, loadCatalogue]);

  // A new query starts with nothing selected.
  useEffect(() => {
    setSelected(new Set());
    if (open) void loadPage(null, true);
  }, [open, loadPage]);

  const loadPins = useCallback(async () => {
    try {
      setPinnedIds(new Set((await queryRecordPins(kind, "archive")).map((entry) => entry.id)));
    } catch {
      // The marks stay as they were; the list itself still loads.
    }
  }, [kind]);
  useEffect(() => {
    if (open) void loadPins();
  }, [open, loadPins]);

  // An explicit reload (after this view's own change) drops the cached first pages.
  const reload = useCallback(
    async (automatic = false) => {
      if (!automatic) sharedPageCache.clear();
      await Promise.all([loadCatalogue(), loadPage(null, automatic), loadPins()]);
    },
    [loadCatalogue, loadPage, loadPins],
  );

  useEffect(() => {
    if (!open) return;
    // These events also raise the content revision (in a microtask), which drops stale cached pages;
    // reloading after it never takes a page from before the change.
    const again = () => queueMicrotask(() => void reload(true));
    for (const name of RELOAD_EVENTS) window.addEventListener(name, again);
    return () => {
      for (const name of RELOAD_EVENTS) window.removeEventListener(name, again);
    };
  }, [open, reload]);

  const restore = async (item: ArchivedItem) => {
    try {
      await setScopeArchive([{ kind, id: item.id }], false, t);
    } catch (error) {
      if (!isCancellation(error)) failures.error("content_operation_failed_detail", error);
    }
    await reload();
  };

  // Pasted items are deleted one by one; the other kinds with one mutation per archive month.
  // Images go through the delete guard first: the editor's open image and the main window's hook may refuse.
  const removeItems = async (items: ArchivedItem[]) => {
    const guard = imageDeleteGuard(t);
    let hold: { release: () => void } | null = null;
    try {
      let removed = 0;
      if (currentSettings()[FILES_SETTING[kind]] === true) {
        for (const item of items) if (await deleteRecord({ reference: { kind, id: item.id }, record: item } as ContentItem, true, t, guard)) removed += 1;
      } else if (kind === "paste") {
        for (const item of items) {
          await deletePasteSnippet({ path: String(item.path ?? "") });
          removed += 1;
        }
      } else {
        if (kind === "ocr") {
          hold = await guard(items.map((item) => item.id));
          if (!hold) return;
        }
        const mutate = kind === "ocr" ? mutateHistoryArchive : mutatePathRefArchive;
        const byMonth = new Map<string, string[]>();
        for (const item of items) {
          const key = String(item.archiveMonth ?? month ?? "");
          byMonth.set(key, [...(byMonth.get(key) ?? []), item.id]);
        }
        for (const [key, ids] of byMonth) {
          const answer = await mutate({ month: key, removeIds: ids, restoreRecords: [], upsertRecords: [] });
          removed += Array.isArray(answer?.removed) ? answer.removed.length : 0;
        }
      }
      if (currentSettings()[FILES_SETTING[kind]] !== true) message.success(t("archive_deleted_count", removed));
      setSelected(new Set());
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: [kind] } }));
    } catch (error) {
      if (!isCancellation(error)) failures.error("content_operation_failed_detail", error);
    } finally {
      hold?.release();
    }
    await reload();
  };

  // Selected images waiting for text go to the main window's batch recognition. Only once the run
  // has started do they leave the archive, moved (never deleted) into the active history one month
  // at a time; a refused run leaves them where they are. A month that fails to move keeps its
  // records in the archive, where the recognition still reaches them.
  const recogniseSelected = async () => {
    const waiting = waitingForText(list.items.filter((item) => selected.has(item.id)) as unknown as RecognisableRecord[]);
    if (waiting.length === 0) {
      message.info(t("archive_batch_ocr_nothing_pending"));
      return;
    }
    const monthOf = new Map(list.items.map((item) => [item.id, String(item.archiveMonth ?? month ?? "")]));
    await recogniseRecords(waiting, true, async (chosen) => {
      const byMonth = new Map<string, string[]>();
      for (const record of chosen) {
        const key = monthOf.get(record.id) ?? "";
        byMonth.set(key, [...(byMonth.get(key) ?? []), record.id]);
      }
      const moves = await Promise.allSettled([...byMonth.values()].map((ids) => moveArchivedHistoryToActive({ ids })));
      const failed = moves.filter((move) => move.status === "rejected").length;
      if (failed > 0) failures.warning("archive_batch_move_partial_failed", failed);
      setSelected(new Set());
      broadcastContentChange(chosen.map((record) => ({ kind: "ocr" as const, id: record.id })));
      await reload();
    });
  };

  const toggleSelected = (id: string, on: boolean) =>
    setSelected((now) => {
      const next = new Set(now);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const months = monthsOf(catalogue, kind);
  const anyArchived = KINDS.some((k) => monthsOf(catalogue, k).length > 0);
  const filtered = range !== null || search !== "" || tagIds.length > 0;
  const latestMonth = months[0]?.month;
  const presets = [
    ...(latestMonth ? [{ label: t("archive_range_latest_month"), value: monthRange(latestMonth) }] : []),
    { label: t("archive_range_last_30_days"), value: lastDays(30, new Date()) },
    { label: t("archive_range_last_90_days"), value: lastDays(90, new Date()) },
  ];
  const kindLabel = { ocr: t("archive_kind_ocr"), paste: t("archive_kind_paste"), path_ref: t("archive_kind_path_ref") };

  return (
    <div className="archive-view" data-kind={kind} data-month={month ?? ""}>
      <aside className="archive-months">
        <Segmented
          vertical
          value={kind}
          onChange={(value) => {
            setKind(value as ArchiveKind);
            setRange(null);
            filters.setTagIds([]);
          }}
          options={KINDS.map((k) => ({ value: k, label: `${kindLabel[k]} (${monthsOf(catalogue, k).reduce((n, m) => n + m.count, 0)})` }))}
        />
        {catalogueFailed && <div className="archive-error" role="alert">{t("archive_catalog_load_failed")}</div>}
        <ul className="archive-month-list" aria-label={t("archive_select_month")}>
          <li>
            <button type="button" className={month === null ? "active" : ""} data-archive-month="" onClick={() => setRange(null)}>
              {t("archive_time_all")}
            </button>
          </li>
          {months.map((m) => (
            <li key={m.month}>
              <button type="button" className={month === m.month ? "active" : ""} data-archive-month={m.month} data-count={m.count} onClick={() => setRange(monthRange(m.month))}>
                <span>{m.month}</span>
                <span className="archive-month-count">{t("archive_month_count", m.count)}</span>
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <section className="archive-records">
        <div className="archive-toolbar">
          <RecordFilters t={t} className="archive" filters={filters} rangeLabel="archive_time_range" presets={presets} scope={{ kind, scope: "archive" }} />
          {selected.size > 0 && (
            <Popconfirm
              title={t("archive_delete_confirm_n", selected.size)}
              okText={t("delete")}
              cancelText={t("cancel")}
              onConfirm={() => removeItems(list.items.filter((item) => selected.has(item.id)))}
            >
              <Button size="small" danger className="archive-delete-selected">
                {t("archive_delete_selected", selected.size)}
              </Button>
            </Popconfirm>
          )}
          {selected.size > 0 && kind === "ocr" && (
            <Button size="small" className="archive-recognize-selected" onClick={() => void recogniseSelected()}>
              {t("content_recognize_selected")}
            </Button>
          )}
          <span className="archive-total" data-total={list.total}>
            {t("archive_count", list.total)}
          </span>
          {loading && <Spin size="small" />}
        </div>
        {listFailed && <div className="archive-error" role="alert">{t("archive_load_failed")}</div>}
        {!listFailed && !loading && list.items.length === 0 && (
          <div className="archive-empty">
            {anyArchived ? t("archive_range_empty") : t("archive_no_archives")}
            {filtered && (
              <Button
                size="small"
                onClick={filters.reset}
              >
                {t("archive_clear_filters")}
              </Button>
            )}
          </div>
        )}
        <ol className="archive-list">
          {list.items.map((item, at) => (
            <li
              key={item.id}
              className="archive-row"
              data-record-id={item.id}
              data-archive-month={String(item.archiveMonth ?? "")}
              data-pinned={pinnedIds.has(item.id) ? "true" : "false"}
              onMouseEnter={() => hover.enter(item)}
              onMouseLeave={hover.leave}
            >
              <Checkbox className="archive-select" aria-label={t("archive_select_record")} checked={selected.has(item.id)} onChange={(event) => toggleSelected(item.id, event.target.checked)} />
              <span className="archive-row-index">{list.indices[at]}</span>
              <RecordTime t={t} record={item} className="archive-row-time" />
              <span className="archive-row-text">{recordPreviewText(kind, item, t("archive_pending_ocr"), t("archive_no_text"))}</span>
              <ArchiveRowTools t={t} kind={kind} item={item} pinned={pinnedIds.has(item.id)} onChanged={() => void reload()} />
              <Button size="small" className="archive-restore" onClick={() => void restore(item)}>
                {t("archive_restore")}
              </Button>
              <Popconfirm title={t("archive_delete_confirm")} okText={t("delete")} cancelText={t("cancel")} onConfirm={() => removeItems([item])}>
                <Button size="small" danger className="archive-delete">
                  {t("delete")}
                </Button>
              </Popconfirm>
            </li>
          ))}
        </ol>
        {list.cursor && (
          <Button className="archive-load-more" loading={loading} onClick={() => void loadPage(list.cursor)}>
            {t("content_load_more")}
          </Button>
        )}
      </section>
      <ArchiveDetail t={t} kind={kind} item={hover.shown} pinned={hover.shown ? pinnedIds.has(hover.shown.id) : false} />
    </div>
  );
}

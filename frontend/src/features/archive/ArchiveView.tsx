// The archive browser drawer (top-bar action 4): archived records by kind and month, searched and
// paged, restored to the active history or deleted.
import { App as AntApp, Button, Input, Popconfirm, Segmented, Spin } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import type { ViewProps } from "../../views/viewProps";
import { errorText } from "../../feedback/failureNotice";
import { deletePasteSnippet, isCancellation, RecordTime, setScopeArchive } from "../content-browser";
import { listArchiveMonths, mutateHistoryArchive, mutatePathRefArchive, QUERY_ARCHIVE, type ArchiveCatalogue, type ArchivedItem, type ArchiveKind } from "./api";
import { recordPreviewText } from "./recordLine";
import "./archive.css";

const PAGE_SIZE = 50;
const KINDS: ArchiveKind[] = ["ocr", "paste", "path_ref"];
const EMPTY_CATALOGUE: ArchiveCatalogue = { ocr: [], paste: [], pathRef: [] };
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

export default function ArchiveView({ t, open }: ViewProps) {
  const { message } = AntApp.useApp();
  const [catalogue, setCatalogue] = useState<ArchiveCatalogue>(EMPTY_CATALOGUE);
  const [catalogueFailed, setCatalogueFailed] = useState(false);
  const [kind, setKind] = useState<ArchiveKind>("ocr");
  const [month, setMonth] = useState<string | null>(null);
  const [searchText, setSearchText] = useState("");
  const [search, setSearch] = useState("");
  const [list, setList] = useState<ListState>({ items: [], indices: [], total: 0, cursor: null });
  const [loading, setLoading] = useState(false);
  const [listFailed, setListFailed] = useState(false);
  const request = useRef(0);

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

  const queryKey = `${kind}|${JSON.stringify(month)}|${search}`;
  const loadPage = useCallback(
    async (cursor: string | null) => {
      const mine = ++request.current;
      setLoading(true);
      try {
        const page = await QUERY_ARCHIVE[kind]({
          ...(month ? { month } : {}),
          pinnedFirst: true,
          ...(search ? { search } : {}),
          cursor,
          limit: PAGE_SIZE,
        });
        if (mine !== request.current) return;
        if (!page || !Array.isArray(page.items)) throw new Error("archive page is invalid");
        const indices = Array.isArray(page.displayIndices) ? page.displayIndices : [];
        setList((before) => {
          const base = cursor ? before : { items: [], indices: [], total: 0, cursor: null };
          const seen = new Set(base.items.map((item) => item.id));
          const fresh = page.items.map((item, at) => ({ item, index: indices[at] })).filter(({ item }) => !seen.has(item.id));
          return {
            items: [...base.items, ...fresh.map((f) => f.item)],
            indices: [...base.indices, ...fresh.map((f, at) => f.index ?? base.items.length + at + 1)],
            total: Number(page.total) || 0,
            cursor: page.nextCursor ?? null,
          };
        });
        setListFailed(false);
      } catch (error) {
        if (mine !== request.current) return;
        if (!cursor) {
          setList({ items: [], indices: [], total: 0, cursor: null });
          setListFailed(true);
        } else message.error(t("archive_load_failed") + "：" + errorText(error));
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
    setMonth(null);
    setSearchText("");
    setSearch("");
    void loadCatalogue().then((next) => {
      if (next && monthsOf(next, kind).length === 0) {
        const found = KINDS.find((k) => monthsOf(next, k).length > 0);
        if (found) setKind(found);
      }
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, loadCatalogue]);

  useEffect(() => {
    const timer = setTimeout(() => setSearch(searchText.trim()), 250);
    return () => clearTimeout(timer);
  }, [searchText]);

  useEffect(() => {
    if (open) void loadPage(null);
  }, [open, loadPage]);

  const reload = useCallback(async () => {
    await Promise.all([loadCatalogue(), loadPage(null)]);
  }, [loadCatalogue, loadPage]);

  const restore = async (item: ArchivedItem) => {
    try {
      await setScopeArchive([{ kind, id: item.id }], false, t);
    } catch (error) {
      if (!isCancellation(error)) message.error(t("content_operation_failed_detail", errorText(error)));
    }
    await reload();
  };

  const remove = async (item: ArchivedItem) => {
    try {
      let removed = 1;
      if (kind === "paste") await deletePasteSnippet({ path: String(item.path ?? "") });
      else {
        const mutate = kind === "ocr" ? mutateHistoryArchive : mutatePathRefArchive;
        const answer = await mutate({ month: String(item.archiveMonth ?? month ?? ""), removeIds: [item.id], restoreRecords: [], upsertRecords: [] });
        removed = Array.isArray(answer?.removed) ? answer.removed.length : 0;
      }
      message.success(t("archive_deleted_count", removed));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: [kind] } }));
    } catch (error) {
      if (!isCancellation(error)) message.error(t("content_operation_failed_detail", errorText(error)));
    }
    await reload();
  };

  const months = monthsOf(catalogue, kind);
  const anyArchived = KINDS.some((k) => monthsOf(catalogue, k).length > 0);
  const filtered = month !== null || search !== "";
  const kindLabel = { ocr: t("archive_kind_ocr"), paste: t("archive_kind_paste"), path_ref: t("archive_kind_path_ref") };

  return (
    <div className="archive-view" data-kind={kind} data-month={month ?? ""}>
      <aside className="archive-months">
        <Segmented
          vertical
          value={kind}
          onChange={(value) => {
            setKind(value as ArchiveKind);
            setMonth(null);
          }}
          options={KINDS.map((k) => ({ value: k, label: `${kindLabel[k]} (${monthsOf(catalogue, k).reduce((n, m) => n + m.count, 0)})` }))}
        />
        {catalogueFailed && <div className="archive-error" role="alert">{t("archive_catalog_load_failed")}</div>}
        <ul className="archive-month-list" aria-label={t("archive_select_month")}>
          <li>
            <button type="button" className={month === null ? "active" : ""} data-archive-month="" onClick={() => setMonth(null)}>
              {t("archive_time_all")}
            </button>
          </li>
          {months.map((m) => (
            <li key={m.month}>
              <button type="button" className={month === m.month ? "active" : ""} data-archive-month={m.month} data-count={m.count} onClick={() => setMonth(m.month)}>
                <span>{m.month}</span>
                <span className="archive-month-count">{t("archive_month_count", m.count)}</span>
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <section className="archive-records">
        <div className="archive-toolbar">
          <Input.Search className="archive-search" allowClear placeholder={t("favorites_search_placeholder")} value={searchText} onChange={(event) => setSearchText(event.target.value)} />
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
                onClick={() => {
                  setMonth(null);
                  setSearchText("");
                }}
              >
                {t("archive_clear_filters")}
              </Button>
            )}
          </div>
        )}
        <ol className="archive-list">
          {list.items.map((item, at) => (
            <li key={item.id} className="archive-row" data-record-id={item.id} data-archive-month={String(item.archiveMonth ?? "")}>
              <span className="archive-row-index">{list.indices[at]}</span>
              <RecordTime t={t} record={item} className="archive-row-time" />
              <span className="archive-row-text">{recordPreviewText(kind, item, t("archive_pending_ocr"), t("archive_no_text"))}</span>
              <Button size="small" className="archive-restore" onClick={() => void restore(item)}>
                {t("archive_restore")}
              </Button>
              <Popconfirm title={t("archive_delete_confirm")} okText={t("delete")} cancelText={t("cancel")} onConfirm={() => remove(item)}>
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
    </div>
  );
}

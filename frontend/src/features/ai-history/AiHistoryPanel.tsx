// The AI operation history: filters, the page of operations with their changes, confirm and
// undo of single changes, whole operations or selections, the changed-record viewer, and the
// permanent clean-up of old history.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Alert, Button, Checkbox, DatePicker, Empty, Modal, Pagination, Select, Spin, Tag, Tooltip } from "antd";
import { QuestionCircleOutlined, ReloadOutlined } from "@ant-design/icons";
import type { Dayjs } from "dayjs";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import {
  getAiOperationDetail,
  listAiOperationHistory,
  listenHistoryEvents,
  resolveAiOperationHistory,
  type AiChange,
  type AiOperation,
  type HistoryAction,
  type HistoryPage,
} from "../../ai-operations/api";
import {
  changeEligible,
  dayRange,
  expandable,
  historyErrorText,
  lastPage,
  MAX_SELECTED_CHANGES,
  MAX_SELECTED_OPERATIONS,
  operationCount,
  pageQuery,
  selectionCount,
  STATUS_FILTERS,
  TIME_FILTERS,
  timeBounds,
  visibleChanges,
  type StatusFilter,
  type TimeFilter,
} from "../../ai-operations/historyRules";
import { ChangeRow, ChangeViewer, TransferDetails } from "./ChangeRows";
import { CleanupDialog } from "./CleanupDialog";
import { focusRequest, onFocusRequest } from "../../ai-operations/focusRequest";
import "./ai-history.css";

const STATUS_LABEL: Record<StatusFilter, MessageKey> = {
  all: "ai_history_all_statuses",
  pending: "ai_history_filter_pending",
  confirmed: "ai_history_filter_confirmed",
  undone: "ai_history_status_undone",
  completed: "ai_history_filter_completed",
  other: "ai_history_filter_other",
};
const TIME_LABEL: Record<TimeFilter, MessageKey> = {
  all: "ai_history_date_all",
  today: "ai_history_date_today",
  week: "ai_history_date_week",
  month: "ai_history_date_month",
  custom: "ai_history_date_custom",
};
const PAGE_SIZES = [50, 100, 200, 0];
const CHANGE_PAGE = 50;

export interface AiHistoryPanelProps {
  t: Translator;
  active: boolean;
  onPendingCount?: (count: number) => void;
}

export function AiHistoryPanel({ t, active, onPendingCount }: AiHistoryPanelProps) {
  const [status, setStatus] = useState<StatusFilter>("pending");
  const [time, setTime] = useState<TimeFilter>("all");
  const [custom, setCustom] = useState<{ fromMs: number; toMs: number } | null>(null);
  const [related, setRelated] = useState<string[]>([]);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(50);
  const [loaded, setLoaded] = useState<HistoryPage | null>(null);
  const [ready, setReady] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [liveError, setLiveError] = useState(false);
  const [reloadTick, setReloadTick] = useState(0);
  const [selectedOps, setSelectedOps] = useState<Set<string>>(new Set());
  const [selectedChanges, setSelectedChanges] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [details, setDetails] = useState<Record<string, AiOperation>>({});
  const [detailErrors, setDetailErrors] = useState<Record<string, string>>({});
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [changePages, setChangePages] = useState<Record<string, number>>({});
  const [dialog, setDialog] = useState<{ action: HistoryAction; busy: boolean; error: string | null } | null>(null);
  const [cleanup, setCleanup] = useState<{ operationIds: string[] | null } | null>(null);
  const [viewing, setViewing] = useState<AiChange | null>(null);
  const [more, setMore] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const generation = useRef(0);
  const changeOwner = useRef(new Map<string, string>());

  const now = new Date();
  const bounds = time === "custom" ? timeBounds("custom", now, custom) : timeBounds(time, now);
  const query = pageQuery(status, bounds, page, pageSize, related);
  const queryKey = JSON.stringify(query);

  const reload = useCallback(() => setReloadTick((n) => n + 1), []);
  const resetSelection = () => {
    setSelectedOps(new Set());
    setSelectedChanges(new Set());
  };

  // Focus requests (the history of given changes) reset the filters to show just those.
  useEffect(() => {
    let seen = 0;
    const apply = () => {
      const request = focusRequest();
      if (request.revision === seen) return;
      seen = request.revision;
      setRelated(request.changeIds);
      setStatus("all");
      setTime("all");
      setPage(1);
      resetSelection();
      setExpanded(new Set());
      setDetails({});
    };
    apply();
    return onFocusRequest(apply);
  }, []);

  useEffect(() => {
    if (!active) return;
    let stop: (() => void) | null = null;
    let live = true;
    listenHistoryEvents(reload).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => setLiveError(true),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [active, reload]);

  useEffect(() => {
    const mine = ++generation.current;
    setReady(false);
    setDetails({});
    setDetailErrors({});
    setRevealed(new Set());
    setMore({ busy: false, error: null });
    if (!active) {
      setDialog(null);
      setCleanup(null);
      return;
    }
    const filter = JSON.parse(queryKey) as typeof query;
    listAiOperationHistory({ filter }).then(
      (answer) => {
        if (mine !== generation.current) return;
        const limit = filter.limit ?? 50;
        if ((filter.offset ?? 0) > 0 && (filter.offset ?? 0) >= answer.total) {
          setPage(lastPage(answer.total, limit));
          return;
        }
        for (const op of answer.items) for (const c of op.changes) changeOwner.current.set(c.id, op.id);
        const shown = new Map(answer.items.map((op) => [op.id, op]));
        setSelectedOps((ops) => new Set([...ops].filter((id) => shown.get(id) && shown.get(id)?.status !== "running")));
        setSelectedChanges((ids) => new Set([...ids].filter((id) => {
          const op = shown.get(changeOwner.current.get(id) ?? "");
          const change = op?.changes.find((c) => c.id === id);
          return op !== undefined && op.status !== "running" && (change === undefined || changeEligible(change));
        })));
        setLoaded(answer);
        setLoadError(null);
        setReady(true);
        onPendingCount?.(answer.pendingCount);
      },
      (error) => {
        if (mine !== generation.current) return;
        setLoadError(historyErrorText(t, error));
        setReady(true);
      },
    );
  }, [active, queryKey, reloadTick]); // eslint-disable-line react-hooks/exhaustive-deps

  const operations = useMemo(() => (loaded?.items ?? []).map((op) => details[op.id] ?? op), [loaded, details]);
  const byId = useMemo(() => new Map(operations.map((op) => [op.id, op])), [operations]);

  // Unpaged: the next 200 after those loaded; a list that moved meanwhile is loaded afresh.
  const loadMore = () => {
    if (!loaded || more.busy) return;
    const mine = generation.current;
    setMore({ busy: true, error: null });
    listAiOperationHistory({ filter: { ...query, offset: loaded.items.length } }).then(
      (answer) => {
        if (mine !== generation.current) return;
        const seen = new Set(loaded.items.map((op) => op.id));
        if (answer.total !== loaded.total || answer.items.length === 0 || answer.items.some((op) => seen.has(op.id))) {
          reload();
          return;
        }
        for (const op of answer.items) for (const c of op.changes) changeOwner.current.set(c.id, op.id);
        setLoaded({ ...answer, items: [...loaded.items, ...answer.items] });
        setMore({ busy: false, error: null });
        onPendingCount?.(answer.pendingCount);
      },
      (error) => {
        if (mine === generation.current) setMore({ busy: false, error: historyErrorText(t, error) });
      },
    );
  };

  const fetchDetail = (id: string, revealPrivate: boolean) => {
    const mine = generation.current;
    setDetailErrors((e) => ({ ...e, [id]: "" }));
    getAiOperationDetail({ id, revealPrivate }).then(
      (detail) => {
        if (mine !== generation.current) return;
        for (const c of detail.changes) changeOwner.current.set(c.id, id);
        setDetails((d) => ({ ...d, [id]: detail }));
        setRevealed((r) => {
          const next = new Set(r);
          if (revealPrivate) next.add(id);
          else next.delete(id);
          return next;
        });
        if (detail.status === "running") setSelectedOps((ops) => new Set([...ops].filter((o) => o !== id)));
        setSelectedChanges((ids) => new Set([...ids].filter((c) => {
          const change = detail.changes.find((x) => x.id === c);
          return change === undefined || changeEligible(change);
        })));
      },
      (error) => {
        if (mine === generation.current) setDetailErrors((e) => ({ ...e, [id]: historyErrorText(t, error) }));
      },
    );
  };

  const toggleExpanded = (op: AiOperation) => {
    const next = new Set(expanded);
    if (next.has(op.id)) {
      next.delete(op.id);
      setDetails(({ [op.id]: _dropped, ...rest }) => rest);
      setRevealed((r) => new Set([...r].filter((id) => id !== op.id)));
    } else {
      next.add(op.id);
      fetchDetail(op.id, false);
    }
    setExpanded(next);
  };

  const chosenOps = [...selectedOps].map((id) => byId.get(id)).filter((op): op is AiOperation => op !== undefined);
  const chosenChanges = [...selectedChanges]
    .map((id) => byId.get(changeOwner.current.get(id) ?? "")?.changes.find((c) => c.id === id))
    .filter((c): c is AiChange => c !== undefined);
  const counts = { confirm: selectionCount(chosenOps, chosenChanges, "confirm"), undo: selectionCount(chosenOps, chosenChanges, "undo") };

  const openDialog = (action: HistoryAction, ops: string[], changes: string[]) => {
    if (ops.length > MAX_SELECTED_OPERATIONS || changes.length > MAX_SELECTED_CHANGES) {
      toast({ kind: "error", text: t("ai_history_selection_limit") });
      return;
    }
    setSelectedOps(new Set(ops));
    setSelectedChanges(new Set(changes));
    setDialog({ action, busy: false, error: null });
  };

  const runResolve = async () => {
    if (!dialog || dialog.busy) return;
    setDialog({ ...dialog, busy: true, error: null });
    try {
      const { changed } = await resolveAiOperationHistory({
        changeIds: [...selectedChanges],
        operationIds: [...selectedOps],
        action: dialog.action,
      });
      toast({ kind: "success", text: t(dialog.action === "confirm" ? "ai_history_confirmed_count" : "ai_history_undone_count", changed) });
      window.dispatchEvent(new CustomEvent("tessmark:ai-workspace-changed"));
      window.dispatchEvent(new CustomEvent("tessmark:content-changed", { detail: { kinds: ["ocr", "paste", "path_ref"] } }));
      setDialog(null);
      resetSelection();
    } catch (error) {
      setDialog({ ...dialog, busy: false, error: historyErrorText(t, error) });
    }
    reload();
  };

  const selectOperation = (op: AiOperation, on: boolean) => {
    const next = new Set(selectedOps);
    if (on) next.add(op.id);
    else next.delete(op.id);
    setSelectedOps(next);
    if (on) setSelectedChanges((ids) => new Set([...ids].filter((id) => changeOwner.current.get(id) !== op.id)));
  };
  const selectChange = (change: AiChange, on: boolean) => {
    const next = new Set(selectedChanges);
    if (on) next.add(change.id);
    else next.delete(change.id);
    setSelectedChanges(next);
  };

  const selectable = operations.filter((op) => op.status !== "running");
  const allSelected = selectable.length > 0 && selectable.every((op) => selectedOps.has(op.id));
  const firstLoad = loaded === null && !loadError;
  const locale = document.documentElement.lang || undefined;
  const formatTime = (ms: number) =>
    new Date(ms).toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  const number = (n: number) => n.toLocaleString(locale);

  const setFilter = (apply: () => void) => {
    apply();
    setPage(1);
    resetSelection();
  };

  const title = (op: AiOperation) => {
    const key = `ai_history_tool_${op.tool}` as MessageKey;
    const label = t(key);
    return label !== key ? label : t("ai_history_record_change", op.changeCount || op.changes.length);
  };
  const source = (op: AiOperation): MessageKey =>
    op.activity?.source === "builtin" ? "ai_history_source_builtin" : op.activity?.source === "mcp" ? "ai_history_source_mcp" : "ai_history_source_unknown";

  const renderOperation = (op: AiOperation) => {
    const canExpand = expandable(op);
    const isOpen = expanded.has(op.id) && canExpand;
    const confirmCount = operationCount(op, "confirm");
    const undoCount = operationCount(op, "undo");
    const visible = visibleChanges(op);
    const own = visible.filter((c) => !c.automatic);
    const automatic = visible.filter((c) => c.automatic);
    const changePage = changePages[op.id] ?? 1;
    const pageStart = (changePage - 1) * CHANGE_PAGE;
    const pageOf = (list: AiChange[]) => list.filter((c) => {
      const at = visible.indexOf(c);
      return at >= pageStart && at < pageStart + CHANGE_PAGE;
    });
    const opSelected = selectedOps.has(op.id);
    const eligibleOp = confirmCount + undoCount > 0;
    const privacy = visible.find((c) => c.isPrivate);
    const superseded = op.status === "superseded"
      ? t(op.changes.some((c) => c.undoReason === "legacy_privacy") ? "ai_history_undo_legacy_privacy" : "ai_history_undo_changed")
      : null;
    const changeRow = (c: AiChange) => (
      <ChangeRow key={c.id} t={t} change={c}
        selectable={visible.length > 1 && eligibleOp && changeEligible(c)}
        selected={selectedChanges.has(c.id)} disabled={opSelected || !ready}
        onSelect={(on) => selectChange(c, on)} onView={() => setViewing(c)} />
    );
    return (
      <div key={op.id} className="ai-history-operation" data-operation-id={op.id} data-status={op.status}>
        <div className="ai-history-operation-head">
          {op.status !== "running" && (
            <Checkbox checked={opSelected} disabled={!ready} aria-label={t("ai_history_select_operation")}
              onChange={(e) => selectOperation(op, e.target.checked)} />
          )}
          <button type="button" className="ai-history-title" disabled={!canExpand} aria-expanded={isOpen}
            onClick={() => toggleExpanded(op)}>
            <span className="ai-history-tool">{title(op)}</span>
            <span className="ai-history-time">{formatTime(op.createdAtMs)}</span>
          </button>
          <Tag>{t(source(op))}</Tag>
          {typeof op.activity?.resultCount === "number" && (
            <Tag>{t(op.category === "transfer" ? "ai_history_file_count" : "ai_history_result_count", op.activity.resultCount)}</Tag>
          )}
          <Tooltip title={superseded}>
            <Tag className="ai-history-status">{t(`ai_history_status_${op.status}` as MessageKey)}</Tag>
          </Tooltip>
          <span className="ai-history-row-actions">
            {confirmCount > 0 && (
              <Button size="small" disabled={!ready} onClick={() => openDialog("confirm", [op.id], [])}>{t("ai_history_confirm")}</Button>
            )}
            {undoCount > 0 && !op.undoBlockedByLater && (
              <Button size="small" danger disabled={!ready} onClick={() => openDialog("undo", [op.id], [])}>{t("ai_history_undo")}</Button>
            )}
          </span>
        </div>
        {undoCount > 0 && op.undoBlockedByLater && <div className="ai-history-hint">{t("ai_history_undo_later")}</div>}
        {isOpen && (
          <div className="ai-history-changes">
            {!details[op.id] && !detailErrors[op.id] && <Spin size="small" />}
            {detailErrors[op.id] && (
              <Alert type="error" showIcon title={detailErrors[op.id]}
                action={<Button size="small" onClick={() => fetchDetail(op.id, false)}>{t("retry")}</Button>} />
            )}
            {privacy && (
              <div className="ai-history-private">
                {t(revealed.has(op.id) ? "ai_history_private_revealed"
                  : privacy.privacyState === "historical" ? "ai_history_private_historical"
                  : privacy.privacyState === "checking" ? "ai_history_private_checking" : "ai_history_private_hidden")}
                <Button type="link" size="small" onClick={() => fetchDetail(op.id, !revealed.has(op.id))}>
                  {t(revealed.has(op.id) ? "ai_history_hide_private" : "ai_history_reveal_private")}
                </Button>
              </div>
            )}
            {pageOf(own).map(changeRow)}
            {pageOf(automatic).length > 0 && (
              <details open={pageOf(automatic).some((c) => selectedChanges.has(c.id) || related.includes(c.id))}>
                <summary>{t("ai_history_related_changes", automatic.length)}</summary>
                {pageOf(automatic).map(changeRow)}
              </details>
            )}
            {visible.length > CHANGE_PAGE && (
              <div className="ai-history-change-pager">
                <span>{t("ai_history_change_page", pageStart + 1, Math.min(pageStart + CHANGE_PAGE, visible.length), visible.length)}</span>
                <Pagination size="small" simple current={changePage} pageSize={CHANGE_PAGE} total={visible.length}
                  onChange={(p) => setChangePages((m) => ({ ...m, [op.id]: p }))} />
              </div>
            )}
            {op.category === "transfer" && <TransferDetails t={t} activity={op.activity} />}
            {op.activity?.outcome && op.category !== "transfer" && visible.length === 0 && (
              <div className="ai-history-note">{t(`ai_history_outcome_${op.activity.outcome}` as MessageKey)}</div>
            )}
            {op.category === "write" && op.status === "completed" && op.changeCount === 0 && (
              <div className="ai-history-note">{t("ai_history_no_changes")}</div>
            )}
            {op.changesTruncated && <div className="ai-history-note">{t("ai_history_truncated")}</div>}
            {opSelected && visible.length > 1 && <div className="ai-history-note">{t("ai_history_operation_selected")}</div>}
          </div>
        )}
      </div>
    );
  };

  // Operations of one task share a heading when the task has a name of its own.
  const groups: AiOperation[][] = [];
  for (const op of operations) {
    const last = groups[groups.length - 1];
    if (op.taskId && last && last[0].taskId === op.taskId) last.push(op);
    else groups.push([op]);
  }
  const heading = (group: AiOperation[]) => {
    const name = group[0].taskName.trim();
    if (!name || group.some((op) => op.tool === name)) return null;
    const toolKey = `ai_history_tool_${name}` as MessageKey;
    if (t(toolKey) !== toolKey) return null;
    const open = group.filter((op) => op.status !== "running");
    return (
      <div className="ai-history-task">
        {group.length > 1 && open.length > 0 && (
          <Checkbox disabled={!ready} aria-label={t("ai_history_select_task")} checked={open.every((op) => selectedOps.has(op.id))}
            onChange={(e) => open.forEach((op) => selectOperation(op, e.target.checked))} />
        )}
        <span>{name}</span>
      </div>
    );
  };

  const selectionText = () => {
    const parts: string[] = [];
    if (selectedOps.size > 0) parts.push(t("ai_history_selected_operations", number(selectedOps.size)));
    if (selectedChanges.size > 0) parts.push(t("ai_history_selected", number(selectedChanges.size)));
    return parts.length > 0 ? parts.join(" · ") : t("ai_history_total", number(loaded?.total ?? 0));
  };

  return (
    <div className="ai-history-panel">
      <div className="ai-history-filters" tabIndex={-1}>
        <Select className="ai-history-status-filter" value={status} popupMatchSelectWidth={false}
          options={STATUS_FILTERS.map((value) => ({ value, label: t(STATUS_LABEL[value]) }))}
          onChange={(value) => setFilter(() => setStatus(value))} />
        <Select className="ai-history-time-filter" value={time} popupMatchSelectWidth={false}
          options={TIME_FILTERS.map((value) => ({ value, label: t(TIME_LABEL[value]) }))}
          onChange={(value) => setFilter(() => setTime(value))} />
        {time === "custom" && (
          <DatePicker.RangePicker size="small"
            onChange={(range: [Dayjs | null, Dayjs | null] | null) => setFilter(() => {
              if (!range || !range[0] || !range[1]) {
                setTime("all");
                setCustom(null);
              } else setCustom(dayRange(range[0].toDate(), range[1].toDate()));
            })} />
        )}
        <Tooltip title={t("ai_history_help")}><QuestionCircleOutlined /></Tooltip>
        <Button icon={<ReloadOutlined />} onClick={reload}>{t("refresh")}</Button>
        {loaded && <Button className="ai-history-cleanup-button" onClick={() => setCleanup({ operationIds: null })}>{t("ai_history_cleanup")}</Button>}
      </div>
      {liveError && <Alert type="error" showIcon title={t("ai_history_live_unavailable")} />}
      {related.length > 0 && (
        <Alert type="info" showIcon title={t("ai_history_related")}
          action={<Button size="small" onClick={() => setFilter(() => setRelated([]))}>{t("ai_history_show_all")}</Button>} />
      )}
      {loadError && (
        <Alert className="ai-history-load-error" type="error" showIcon title={loadError}
          action={<Button size="small" onClick={reload}>{t("retry")}</Button>} />
      )}
      {operations.length > 0 && (
        <div className="ai-history-selection">
          <Checkbox checked={allSelected} disabled={!ready}
            onChange={(e) => setSelectedOps(e.target.checked ? new Set(selectable.map((op) => op.id)) : new Set())}>
            {t(pageSize === 0 ? "ai_history_select_loaded" : "ai_history_select_page")}
          </Checkbox>
          <span className="ai-history-selection-text">{selectionText()}</span>
          {counts.confirm > 0 && (
            <Button type="primary" size="small" disabled={!ready}
              onClick={() => openDialog("confirm", [...selectedOps], [...selectedChanges])}>{t("ai_history_confirm")}</Button>
          )}
          {counts.undo > 0 && (
            <Button danger size="small" disabled={!ready}
              onClick={() => openDialog("undo", [...selectedOps], [...selectedChanges])}>{t("ai_history_undo")}</Button>
          )}
          {selectedOps.size > 0 && (
            <Button danger size="small" disabled={!ready || selectedChanges.size > 0}
              onClick={() => {
                if (selectedOps.size > MAX_SELECTED_OPERATIONS) toast({ kind: "error", text: t("ai_history_selection_limit") });
                else setCleanup({ operationIds: [...selectedOps] });
              }}>{t("ai_history_cleanup_selected")}</Button>
          )}
        </div>
      )}
      <div className="ai-history-list">
        {firstLoad && <Spin tip={t("ai_history_loading")}><div className="ai-history-loading">{t("ai_history_loading")}</div></Spin>}
        {loaded && operations.length === 0 && !loadError && (
          <Empty description={t(status === "pending" && time === "all" && related.length === 0 ? "ai_history_empty_pending" : "ai_history_empty")} />
        )}
        {groups.map((group) => (
          <div key={group[0].id} className="ai-history-group">
            {heading(group)}
            {group.map(renderOperation)}
          </div>
        ))}
      </div>
      {loaded && (
        <div className="ai-history-footer">
          {pageSize === 0 ? (
            <>
              <span>{t("ai_history_loaded_count", number(operations.length), number(loaded.total))}</span>
              {more.error && <Alert type="error" showIcon title={more.error} />}
              {operations.length < loaded.total && (
                <Button size="small" loading={more.busy} onClick={loadMore}>{t(more.error ? "retry" : "ai_history_load_more")}</Button>
              )}
            </>
          ) : (
            <Pagination size="small" current={page} pageSize={pageSize} total={loaded.total} showSizeChanger={false}
              onChange={(p) => setFilter(() => setPage(p))} />
          )}
          <Select size="small" value={pageSize} popupMatchSelectWidth={false}
            options={PAGE_SIZES.map((value) => ({ value, label: value === 0 ? t("ai_history_unpaged") : t("ai_history_per_page", value) }))}
            onChange={(value) => setFilter(() => setPageSize(value))} />
        </div>
      )}
      <Modal open={dialog !== null} width={480} centered closable={!dialog?.busy} maskClosable={false} keyboard={!dialog?.busy}
        title={t(dialog?.action === "undo" ? "ai_history_undo_title" : "ai_history_confirm_title")}
        okText={t(dialog?.action === "undo" ? "ai_history_undo" : "ai_history_confirm")}
        okButtonProps={{ danger: dialog?.action === "undo", loading: dialog?.busy }}
        cancelButtonProps={{ disabled: dialog?.busy }}
        onOk={() => void runResolve()} onCancel={() => !dialog?.busy && setDialog(null)}
        wrapClassName="ai-history-resolve-dialog">
        <p>{t(dialog?.action === "undo" ? "ai_history_undo_description" : "ai_history_confirm_description",
          number(dialog ? counts[dialog.action] : 0))}</p>
        {dialog?.error && <Alert type="error" showIcon title={dialog.error} />}
      </Modal>
      {cleanup && (
        <CleanupDialog t={t} operationIds={cleanup.operationIds}
          onClose={(cleaned) => {
            setCleanup(null);
            if (cleaned) {
              resetSelection();
              reload();
            }
          }} />
      )}
      {viewing && <ChangeViewer t={t} change={viewing} onClose={() => setViewing(null)} />}
    </div>
  );
}

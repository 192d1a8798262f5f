// Batch check: checks records that already exist against the current method. The status comes
// from reads (at once, every 1800 ms, on focus) and from the job's change events; a status older
// than the one shown is ignored.
import { Alert, Button, Card, Checkbox, DatePicker, Progress, Radio, Space, Statistic, Typography } from "antd";
import dayjs, { type Dayjs } from "dayjs";
import { useCallback, useEffect, useRef, useState } from "react";
import type { MessageKey } from "../../i18n/catalogue";
import { batchCancel, batchPreview, batchStart, batchStatus, onBatchChanged, type BatchFilter, type BatchKind, type BatchPreview, type BatchScope, type BatchStatus } from "./api";
import type { PrivacyPanelProps } from "./panelProps";
import { batchErrorKey, dayOf, dayRange, isRunning, progressPercent } from "./privacyRules";

const KINDS: BatchKind[] = ["ocr", "paste"];
const SCOPES: BatchScope[] = ["history", "archive", "all"];
const SKIPS = ["no_text", "incomplete", "too_large", "already_private", "dismissed", "changed", "missing"];

const inScope = (preview: BatchPreview, kind: BatchKind, scope: BatchScope, list: "counts" | "available_counts") =>
  preview[list].filter((c) => c.kind === kind && (scope === "all" || c.scope === scope)).reduce((n, c) => n + c.count, 0);

export function BatchPanel(p: PrivacyPanelProps & { onEnded: () => void }) {
  const { t } = p;
  const [status, setStatus] = useState<BatchStatus | null>(null);
  const [statusRead, setStatusRead] = useState<"none" | "ok" | "failed">("none");
  const [kinds, setKinds] = useState<BatchKind[]>(["ocr", "paste"]);
  const [scope, setScope] = useState<BatchScope>("history");
  const [includePrivate, setIncludePrivate] = useState(false);
  const [range, setRange] = useState<[string, string] | null>(null);
  const [preview, setPreview] = useState<{ key: string; value: BatchPreview } | "failed" | null>(null);
  const [acting, setActing] = useState<"start" | "cancel" | null>(null);
  const [actionError, setActionError] = useState<MessageKey | null>(null);
  const revision = useRef(-1);
  const adopted = useRef<string | null>(null);
  const finishedSeen = useRef<string | null>(null);
  const previewGeneration = useRef(0);

  const dates = range ? dayRange(range[0], range[1]) : null;
  const filter: BatchFilter | null = dates === "invalid" ? null : { kinds, scope, include_private: includePrivate, ...(dates ?? {}) };
  const filterKey = JSON.stringify(filter);

  const refreshPreview = useCallback(() => {
    const g = ++previewGeneration.current;
    if (!filter) return;
    // The counts per kind come from the whole scope, so ask with both kinds.
    batchPreview({ filter: { ...filter, kinds: filter.kinds.length ? filter.kinds : KINDS } }).then(
      (value) => g === previewGeneration.current && setPreview({ key: filterKey, value }),
      () => g === previewGeneration.current && setPreview("failed"),
    );
  }, [filterKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const apply = useCallback((next: BatchStatus | null) => {
    if (next === null || next.revision <= revision.current) return;
    revision.current = next.revision;
    setStatus(next);
    if (isRunning(next) && adopted.current !== next.job_id) {
      // A running job seen for the first time: the form shows what it checks.
      adopted.current = next.job_id;
      setKinds(next.filter.kinds);
      setScope(next.filter.scope);
      setIncludePrivate(next.filter.include_private);
      // The status sends null for a job without dates.
      const { start_ms, end_ms } = next.filter;
      setRange(typeof start_ms === "number" && typeof end_ms === "number" ? [dayOf(start_ms), dayOf(end_ms - 1)] : null);
    }
  }, []);

  const readStatus = useCallback(() => {
    batchStatus().then((s) => {
      setStatusRead("ok");
      apply(s);
    }, () => setStatusRead("failed"));
  }, [apply]);

  useEffect(() => {
    if (!p.active) return;
    readStatus();
    const timer = window.setInterval(readStatus, 1800);
    let unlisten: (() => void) | null = null;
    let live = true;
    void onBatchChanged(apply).then((u) => (live ? (unlisten = u) : u()), () => {});
    const onFocus = () => readStatus();
    window.addEventListener("focus", onFocus);
    window.addEventListener("tessmark:history-data-changed", onFocus);
    return () => {
      live = false;
      unlisten?.();
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("tessmark:history-data-changed", onFocus);
    };
  }, [p.active, readStatus, apply]);

  useEffect(() => {
    if (p.active) refreshPreview();
  }, [p.active, refreshPreview]);

  // A job that ends: new counts here, and the records sub-tab reloads.
  const running = isRunning(status);
  useEffect(() => {
    if (!status || running || finishedSeen.current === status.job_id) return;
    finishedSeen.current = status.job_id;
    refreshPreview();
    p.onEnded();
  }, [status, running]); // eslint-disable-line react-hooks/exhaustive-deps

  const start = async () => {
    if (!filter || acting) return;
    setActing("start");
    setActionError(null);
    try {
      const s = await batchStart({ filter });
      adopted.current = s.job_id;
      apply(s);
    } catch (e) {
      setActionError(batchErrorKey(e));
      readStatus();
    } finally {
      setActing(null);
    }
  };
  const cancel = async () => {
    if (!status || acting) return;
    setActing("cancel");
    setActionError(null);
    try {
      apply(await batchCancel({ jobId: status.job_id }));
    } catch {
      setActionError("privacy_batch_cancel_failed");
    } finally {
      setActing(null);
    }
  };

  const shownPreview = preview !== null && preview !== "failed" ? preview.value : null;
  const available = (k: BatchKind) => (shownPreview ? inScope(shownPreview, k, "all", "available_counts") : 0);
  const offered = KINDS.filter((k) => available(k) > 0);
  const chosen = kinds.filter((k) => offered.includes(k));
  const total = shownPreview ? chosen.reduce((n, k) => n + inScope(shownPreview, k, scope, "counts"), 0) : 0;
  const exact = preview !== null && preview !== "failed" && preview.key === filterKey;
  const modelBlocked = shownPreview !== null && shownPreview.model_enabled && !shownPreview.model_ready;
  const formDisabled = !p.active || acting !== null || running || statusRead === "none";
  const method = shownPreview ? (!shownPreview.model_enabled ? "rules" : shownPreview.combine_rules ? "combined" : "model") : null;
  const canStart = !formDisabled && chosen.length > 0 && exact && total > 0 && !modelBlocked;

  return (
    <div className="privacy-batch" data-privacy-panel="batch">
      {statusRead === "failed" ? (
        <Alert type="error" showIcon data-privacy-batch-error="status" message={t("privacy_batch_status_failed")} action={<Button size="small" onClick={readStatus}>{t("retry")}</Button>} />
      ) : null}
      <Typography.Paragraph data-privacy-batch-method>
        {running && status
          ? t(`privacy_batch_engine_${status.engine}` as MessageKey)
          : method ? t("privacy_batch_method_current", t(`privacy_management_method_${method}` as MessageKey)) : t("privacy_batch_method_loading")}
      </Typography.Paragraph>
      {running && status ? (
        <Card size="small" data-privacy-batch-running={status.phase}>
          <Space direction="vertical" style={{ width: "100%" }}>
            <Typography.Text strong>{t(status.stage && status.phase === "running" ? (`privacy_check_stage_${status.stage}` as MessageKey) : (`privacy_batch_phase_${status.phase}` as MessageKey))}</Typography.Text>
            <Typography.Text data-privacy-batch-processed>{t("privacy_batch_processed", status.processed, status.total)}</Typography.Text>
            <Progress percent={progressPercent(status.processed, status.total)} data-privacy-batch-progress />
            <Button danger data-privacy-batch-stop disabled={status.phase === "cancelling" || acting !== null} onClick={() => void cancel()}>
              {t(status.phase === "cancelling" ? "privacy_batch_stopping" : "privacy_batch_stop")}
            </Button>
          </Space>
        </Card>
      ) : null}
      {!running && status ? (
        <Card size="small" title={t("privacy_batch_report")} data-privacy-batch-report={status.phase}>
          <Space direction="vertical">
            <Typography.Text strong>{t(`privacy_batch_phase_${status.phase}` as MessageKey)}</Typography.Text>
            <Typography.Text>{t(`privacy_batch_engine_${status.engine}` as MessageKey)}</Typography.Text>
            <Typography.Text data-privacy-batch-processed>{t("privacy_batch_processed", status.processed, status.total)}</Typography.Text>
            <Space size="large" wrap>
              <Statistic title={t("privacy_batch_checked")} value={status.checked} data-privacy-metric="checked" />
              <Statistic title={t("privacy_batch_marked")} value={status.marked} data-privacy-metric="marked" />
              {status.skipped > 0 ? <Statistic title={t("privacy_batch_skipped")} value={status.skipped} data-privacy-metric="skipped" /> : null}
              {status.failed > 0 ? <Statistic title={t("privacy_batch_failed")} value={status.failed} data-privacy-metric="failed" /> : null}
              {status.pending > 0 ? <Statistic title={t("privacy_batch_pending")} value={status.pending} data-privacy-metric="pending" /> : null}
            </Space>
            {status.skipped > 0 ? (
              <Typography.Text type="secondary" style={{ whiteSpace: "pre-line" }}>
                {SKIPS.filter((r) => (status.skip_counts[r] ?? 0) > 0).map((r) => t(`privacy_batch_skip_${r}` as MessageKey, status.skip_counts[r])).join("\n")}
              </Typography.Text>
            ) : null}
            {status.pending > 0 ? <Typography.Text type="secondary">{t("privacy_batch_pending_hint")}</Typography.Text> : null}
            {status.error ? <Alert type="error" showIcon message={t(batchErrorKey(status.error))} /> : null}
            {status.marked > 0 ? <Button data-privacy-open="records" onClick={() => p.open("records")}>{t("privacy_batch_view_records")}</Button> : null}
          </Space>
        </Card>
      ) : null}
      <Card size="small">
        {preview === "failed" ? (
          <Alert type="error" showIcon data-privacy-batch-error="preview" message={t("privacy_batch_preview_failed")} action={<Button size="small" onClick={refreshPreview}>{t("retry")}</Button>} />
        ) : null}
        {shownPreview && offered.length === 0 ? (
          <Alert type="info" showIcon data-privacy-batch-empty message={t("privacy_batch_empty")} />
        ) : (
          <Space direction="vertical" style={{ width: "100%" }}>
            <Typography.Text strong>{t("privacy_batch_choose_workspace")}</Typography.Text>
            <Space wrap>
              {offered.map((k) => (
                <Checkbox key={k} checked={kinds.includes(k)} disabled={formDisabled} data-privacy-batch-kind={k}
                  onChange={(e) => setKinds((list) => (e.target.checked ? [...new Set([...list, k])] : list.filter((x) => x !== k)))}>
                  {t(`privacy_batch_kind_${k}_hint` as MessageKey)} · {t("privacy_batch_candidates", shownPreview ? inScope(shownPreview, k, scope, "counts") : 0)}
                </Checkbox>
              ))}
            </Space>
            <Typography.Text strong>{t("privacy_workspace_filter_records")}</Typography.Text>
            <DatePicker.RangePicker format="YYYY-MM-DD" disabled={formDisabled} data-privacy-batch-range
              value={range ? [dayjs(range[0]), dayjs(range[1])] : null}
              onChange={(v: [Dayjs | null, Dayjs | null] | null) => setRange(v && v[0] && v[1] ? [v[0].format("YYYY-MM-DD"), v[1].format("YYYY-MM-DD")] : null)} />
            {dates === "invalid" ? <Typography.Text type="danger">{t("privacy_batch_error_invalid_date_range")}</Typography.Text> : null}
            <Radio.Group value={scope} disabled={formDisabled} data-privacy-batch-scope onChange={(e) => setScope(e.target.value as BatchScope)}
              options={SCOPES.map((s) => ({ value: s, label: t(`privacy_batch_scope_${s}` as MessageKey) }))} />
            {shownPreview?.has_private ? (
              <Checkbox checked={includePrivate} disabled={formDisabled} data-privacy-batch-include-private onChange={(e) => setIncludePrivate(e.target.checked)}>
                {t("privacy_batch_include_private")}
              </Checkbox>
            ) : null}
            {modelBlocked ? (
              <Alert type="warning" showIcon message={t("privacy_batch_model_not_ready")}
                action={<Button size="small" onClick={() => p.open("settings")}>{t("privacy_management_settings_tab")}</Button>} />
            ) : null}
            <Space>
              <Button type="primary" data-privacy-batch-start disabled={!canStart} loading={acting === "start"} onClick={() => void start()}>{t("privacy_batch_start")}</Button>
              <Button data-privacy-batch-refresh disabled={!p.active} onClick={refreshPreview}>{t("refresh")}</Button>
            </Space>
          </Space>
        )}
        {actionError ? <Alert type="error" showIcon data-privacy-batch-error="action" message={t(actionError)} /> : null}
      </Card>
    </div>
  );
}

// Permanent clean-up of finished history: the range, a preview with its token, and the clean-up
// of exactly the previewed operations.
import { useState } from "react";
import { Alert, Button, Checkbox, DatePicker, Modal, Tooltip } from "antd";
import { QuestionCircleOutlined } from "@ant-design/icons";
import dayjs, { type Dayjs } from "dayjs";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { toast } from "../../feedback/toast";
import { errorText } from "../../feedback/failureNotice";
import { cleanupAiOperationHistory, previewAiHistoryCleanup, type HistoryFilter } from "../../ai-operations/api";
import { defaultCleanupFilter, FINISHED_STATUSES, historyErrorKey, localMidnight } from "../../ai-operations/historyRules";

export function CleanupDialog({ t, operationIds, onClose }: { t: Translator; operationIds: string[] | null; onClose: (cleaned: boolean) => void }) {
  const [filter, setFilter] = useState<HistoryFilter>(() =>
    operationIds ? { statuses: [...FINISHED_STATUSES], operationIds } : defaultCleanupFilter(new Date()),
  );
  const [preview, setPreview] = useState<{ count: number; token: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const fail = (failure: unknown) => setError(t(historyErrorKey(errorText(failure)) as MessageKey));

  const change = (next: HistoryFilter) => {
    setFilter(next);
    setPreview(null);
    setError(null);
  };
  const runPreview = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      setPreview(await previewAiHistoryCleanup({ filter }));
    } catch (failure) {
      fail(failure);
    }
    setBusy(false);
  };
  const runCleanup = async () => {
    if (busy || !preview) return;
    setBusy(true);
    try {
      const { removed } = await cleanupAiOperationHistory({ filter, previewToken: preview.token });
      toast({ kind: "success", text: t("ai_history_cleanup_done", removed) });
      setBusy(false);
      onClose(true);
      return;
    } catch (failure) {
      fail(failure);
      setPreview(null);
    }
    setBusy(false);
  };

  const day = (ms: number | undefined, end: boolean): Dayjs | null => (ms === undefined ? null : dayjs(end ? ms - 1 : ms));
  const statuses = filter.statuses ?? [];
  return (
    <Modal open width={560} title={t(operationIds ? "ai_history_cleanup_selected" : "ai_history_cleanup")}
      closable={!busy} maskClosable={false} keyboard={!busy} onCancel={() => !busy && onClose(false)}
      wrapClassName="ai-history-cleanup-dialog"
      footer={
        preview ? (
          <Button danger type="primary" loading={busy} disabled={preview.count === 0} onClick={() => void runCleanup()}>
            {t("ai_history_cleanup_count", preview.count)}
          </Button>
        ) : (
          <Button type="primary" loading={busy} disabled={statuses.length === 0} onClick={() => void runPreview()}>
            {t("ai_history_cleanup_preview")}
          </Button>
        )
      }>
      {operationIds ? (
        <p>{t("ai_history_cleanup_selection", operationIds.length)}</p>
      ) : (
        <>
          <div className="ai-history-cleanup-time">
            <span>{t("ai_history_cleanup_time")}</span>
            <DatePicker.RangePicker allowEmpty={[true, true]} value={[day(filter.fromMs, false), day(filter.toMs, true)]}
              placeholder={[t("ai_history_cleanup_any_start"), t("ai_history_cleanup_any_end")]}
              onChange={(range) => {
                const next: HistoryFilter = { statuses };
                if (range?.[0]) next.fromMs = localMidnight(range[0].toDate());
                if (range?.[1]) next.toMs = localMidnight(range[1].toDate(), 1);
                change(next);
              }} />
            <Tooltip title={t("ai_history_cleanup_time_help")}><QuestionCircleOutlined /></Tooltip>
          </div>
          <Checkbox.Group value={statuses}
            options={FINISHED_STATUSES.map((s) => ({ value: s, label: t(`ai_history_status_${s}` as MessageKey) }))}
            onChange={(values) => change({ ...filter, statuses: values.map(String) })} />
        </>
      )}
      {preview && (
        <Alert className="ai-history-cleanup-preview" type={preview.count > 0 ? "warning" : "info"} showIcon
          title={preview.count > 0 ? t("ai_history_cleanup_preview_count", preview.count) : t("ai_history_cleanup_empty")} />
      )}
      {preview && operationIds && preview.count < operationIds.length && (
        <Alert type="info" showIcon title={t("ai_history_cleanup_skipped", operationIds.length - preview.count)} />
      )}
      {error && <Alert type="error" showIcon title={error} />}
    </Modal>
  );
}

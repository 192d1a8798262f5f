// The bar of a batch recognition: progress, what it is doing or why it waits, its time left,
// and pausing, cancelling, following the current page and showing the failed pages.
import { Button, Checkbox, Progress } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { timeLeft, type BatchState } from "./pdfBatch";

export type Batch = BatchState & { notice?: string };

function batchStatus(t: Translator, b: Batch) {
  const at = b.succeeded + b.failed;
  if (b.finished) return b.notice;
  if (b.pause === "auto" && b.lastError) return `${t("pdf_batch_failed_at", b.lastError.page + 1, b.lastError.text || t("pdf_page_failed"))} ${t("pdf_batch_retry_hint")}`;
  if (b.pause === "asked") return t("pdf_batch_pause_pending", at, b.pages.length);
  if (b.pause === "paused") return t("pdf_batch_paused", at, b.pages.length);
  if (b.etaMs === null) return "";
  const left = timeLeft(b.etaMs);
  return t(left.unit === "sec" ? "pdf_eta_sec" : "pdf_eta_min", left.value);
}

export function PdfBatchBar(props: {
  t: Translator;
  batch: Batch;
  follow: boolean;
  onFollow: (on: boolean) => void;
  onPauseOrResume: () => void;
  onCancel: () => void;
  onShowFailed: () => void;
}) {
  const { t, batch } = props;
  const running = !batch.finished;
  return (
    <div className="pdf-batch" data-pause={batch.pause} data-finished={batch.finished}>
      <div className="pdf-batch-row">
        <span className="pdf-batch-progress">{t("pdf_recog_progress", batch.succeeded + batch.failed, batch.pages.length)}</span>
        <Progress style={{ width: 160 }} size="small" percent={Math.round(((batch.succeeded + batch.failed) * 100) / batch.pages.length)} showInfo={false} />
        <span className="pdf-batch-status">{batchStatus(t, batch)}</span>
        {running && (
          <>
            <Button size="small" className="pdf-batch-pause" disabled={batch.pause === "asked"} onClick={props.onPauseOrResume}>
              {batch.pause === "auto" ? t("retry") : batch.pause === "paused" ? t("pdf_resume") : t("pdf_pause")}
            </Button>
            <Button size="small" className="pdf-batch-cancel" onClick={props.onCancel}>{t("pdf_cancel")}</Button>
            <Checkbox checked={props.follow} onChange={(e) => props.onFollow(e.target.checked)}>{t("pdf_follow_current_page")}</Checkbox>
          </>
        )}
        {batch.finished && batch.failed > 0 && (
          <Button size="small" type="link" className="pdf-batch-show-failed" onClick={props.onShowFailed}>{t("pdf_recog_view_failed")}</Button>
        )}
      </div>
    </div>
  );
}

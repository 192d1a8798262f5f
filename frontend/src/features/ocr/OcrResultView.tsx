// The image workspace's recognition result (the result tab): the streamed or finished text, the
// error of a failed run, and the cancel action of a running one. Its text keeps the browser's context menu.
import { Alert, Button, Progress, Spin } from "antd";
import { Suspense } from "react";
import { MarkdownPreview } from "../../markdown-preview";
import type { ViewProps } from "../../views/viewProps";
import { EmptyView } from "../../views/EmptyView";
import { useWorkspace } from "../../recognition/imageWorkspace";
import { cancelCurrentRecognition } from "../../recognition/ocrQueue";
import { HistoryRecordHeader } from "./HistoryRecordHeader";
import { useOpenedConcealment } from "../../recognition";
import { forgetReveal, reveal } from "../../record-tags";
import { ReceivedMarker } from "../lan-sync";
import "./ocr.css";

export default function OcrResultView({ t }: ViewProps) {
  const w = useWorkspace();
  const privacy = useOpenedConcealment(w.lastRecord?.id);
  if (!w.recognising && !w.resultText && !w.resultError && !w.lastRecord) return <EmptyView description={t("result_placeholder")} className="result-area" />;
  return (
    <div className="ocr-result">
      <HistoryRecordHeader t={t} />
      {w.lastRecord && <ReceivedMarker t={t} kind="ocr" id={w.lastRecord.id} />}
      {w.recognising && (
        <div className="ocr-result-status" role="status">
          <Spin size="small" />
          {w.progress && <Progress size="small" percent={Math.round((w.progress.index / w.progress.count) * 100)} showInfo={false} />}
          <Button size="small" onClick={() => cancelCurrentRecognition()}>{t("cancel")}</Button>
        </div>
      )}
      {w.resultError && <Alert type="error" showIcon title={w.resultError} />}
      {privacy.private && w.lastRecord && (
        <div className="ocr-result-privacy">
          {privacy.concealed && (
            <span className="ocr-result-private" role="status">{t(privacy.pending ? "privacy_review_pending_hidden" : "privacy_content_hidden")}</span>
          )}
          <Button size="small" data-action="toggle-private" onClick={() => (privacy.revealed ? forgetReveal : reveal)("ocr", w.lastRecord!.id)}>
            {t(privacy.revealed ? "privacy_hide_content" : privacy.pending ? "privacy_review_pending_reveal" : "privacy_show_content")}
          </Button>
        </div>
      )}
      {privacy.concealed ? null : w.lastRecord?.engine && w.lastRecord.engine !== "local" ? (
        // A model server answers in markdown; the built-in engine's text stays preformatted.
        <Suspense fallback={<Spin size="small" />}>
          <div className="result-area ocr-result-markdown" data-record-id={w.lastRecord.id}>
            <MarkdownPreview content={w.resultText} streaming={w.recognising} />
          </div>
        </Suspense>
      ) : (
        <pre className="result-area ocr-result-text" data-record-id={w.lastRecord?.id ?? ""}>{w.resultText}</pre>
      )}
    </div>
  );
}

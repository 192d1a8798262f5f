// The detail pane of an image record: the picture with zoom, the recognised text, and its copy
// actions. A picture that cannot be read keeps the text and offers to read it again.
import { ReceivedMarker } from "../lan-sync";
import { Button, Empty, Segmented } from "antd";
import { openAnnotationEditor } from "../annotation";
import { useAnnotationDocument } from "../../records";
import { useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { copyRecognizedText, copyText } from "../../record-lists/copy";
import { useImageUrl } from "../../record-lists/imageLoader";
import { ZoomableImage } from "./ZoomableImage";
import { showOriginalImage } from "./OriginalImageViewer";
import { formatRecordTime, imageSummary, toPlainText } from "../../records";

export interface ImageRecordLike {
  id: string;
  result?: string;
  ocrStatus?: string;
  imagePath?: string;
  imageAssetFilePk?: number;
  timestamp?: number;
  displayIndex?: number | null;
}

export function ImageRecordPane(props: { t: Translator; record: ImageRecordLike; concealed?: boolean }) {
  const { t, record } = props;
  const [retry, setRetry] = useState(0);
  const hasImage = !!record.imagePath || typeof record.imageAssetFilePk === "number";
  // The annotated version is shown by default when it loads; the original stays one click away.
  const annotation = useAnnotationDocument(record.imageAssetFilePk);
  const [showOriginal, setShowOriginal] = useState(false);
  const edited = useImageUrl(annotation ? { path: annotation.renderedPath } : null, false, retry);
  const showEdited = !!annotation && !showOriginal && edited.state === "ready";
  const original = useImageUrl(hasImage ? { path: record.imagePath, assetFilePk: record.imageAssetFilePk } : null, false, retry);
  // The original is shown once it is known whether an edited version will load instead.
  const deciding = typeof record.imageAssetFilePk === "number" && !showOriginal &&
    (annotation === undefined || (!!annotation && (edited.state === "idle" || edited.state === "loading")));
  const image = showEdited ? edited : deciding ? ({ state: "loading" } as const) : original;
  const summary = imageSummary(record);
  const text = record.result ?? "";
  return (
    <div className="record-pane image-record-pane" data-record-id={record.id}>
      <div className="record-pane-header">
        {typeof record.displayIndex === "number" && <span className="record-pane-number">#{record.displayIndex}</span>}
        <span className="record-pane-time">{formatRecordTime(record.timestamp, t)}</span>
        <ReceivedMarker t={t} kind="ocr" id={record.id} />
      </div>
      <div className="record-pane-image">
        {props.concealed ? (
          <div className="record-private">{t("history_private_hidden")}</div>
        ) : !hasImage ? (
          <Empty description={t("history_no_image")} />
        ) : image.state === "failed" ? (
          <div className="record-pane-failed" role="alert">
            {t("history_image_read_failed")}
            <Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button>
          </div>
        ) : image.state === "ready" ? (
          <div className="record-pane-image-view" data-image-version={showEdited ? "edited" : "original"}>
            {annotation && edited.state === "ready" && (
              <Segmented size="small" value={showEdited ? "edited" : "original"} onChange={(v) => setShowOriginal(v === "original")}
                options={[{ value: "edited", label: t("annotate_view_edited") }, { value: "original", label: t("annotate_view_original") }]} />
            )}
            <ZoomableImage url={image.url} alt={t("image_preview_alt")} t={t} />
          </div>
        ) : (
          <div className="record-pane-loading">{t("image_preview_loading")}</div>
        )}
      </div>
      <section className="record-pane-text" aria-label={t("history_recognized_content")}>
        <h4>{t("history_recognized_content")}</h4>
        {props.concealed ? null : summary.kind === "text" ? (
          <pre className="record-pane-text-body">{text}</pre>
        ) : (
          <div className="record-pane-text-empty">{summary.kind === "pending" ? t("history_pending_ocr") : t("history_no_text_detected")}</div>
        )}
      </section>
      <div className="record-pane-actions">
        <Button size="small" disabled={props.concealed || summary.kind !== "text"} onClick={() => void copyRecognizedText(toPlainText(text))}>
          {t("copy_recognized_text")}
        </Button>
        <Button size="small" disabled={props.concealed || !record.imagePath} onClick={() => void copyText(record.imagePath!, "msg_copied_image_path")}>
          {t("copy_image_path")}
        </Button>
        <Button size="small" data-action="annotate" disabled={props.concealed || typeof record.imageAssetFilePk !== "number"}
          onClick={() => openAnnotationEditor({ recordId: record.id, path: record.imagePath, sourceAssetFilePk: record.imageAssetFilePk, stored: annotation ?? null })}>
          {t("annotate_open")}
        </Button>
        <Button
          size="small"
          data-action="preview-original"
          disabled={props.concealed || !hasImage}
          onClick={() => showOriginalImage({ path: record.imagePath, assetFilePk: record.imageAssetFilePk })}
        >
          {t("preview_original_image")}
        </Button>
      </div>
    </div>
  );
}

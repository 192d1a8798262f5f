// The left pane's preview of a history record, drawn over whatever the pane shows. It follows the
// preview store: hover previews close when the pointer leaves, one the keyboard opened when the
// focus leaves the panes, Esc closes any preview, and a
// pinned preview shows a strip of the neighbouring records to move between.
import { Button } from "antd";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import type { Translator } from "../../i18n/catalogue";
import { closePreview, focusMovedTo, keepPreview, leavePreview, pinPreview, usePreview, type PreviewTarget } from "../../record-lists/previewStore";
import { ImageRecordPane } from "./ImageRecordPane";
import { TextSnippetPane } from "./TextSnippetPane";
import { PathReferencePane } from "./PathReferencePane";
import "./record-preview.css";
import { isPrivateRecord } from "../../records";

function leftPane(): HTMLElement | null {
  return document.querySelector<HTMLElement>(".pane[data-pane=left]");
}

export function RecordPreviewOverlay(props: { t: Translator }) {
  const { t } = props;
  const preview = usePreview();
  const [host, setHost] = useState<HTMLElement | null>(null);
  useEffect(() => {
    setHost(leftPane());
  }, [preview.target]);
  useEffect(() => {
    if (!preview.target) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented && !document.querySelector(".ant-modal-wrap")) closePreview();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [preview.target]);
  useEffect(() => {
    if (!preview.target || preview.pinned) return;
    const onFocus = (e: FocusEvent) => focusMovedTo(e.target);
    document.addEventListener("focusin", onFocus);
    return () => document.removeEventListener("focusin", onFocus);
  }, [preview.target, preview.pinned]);
  // The overlay goes with the list that opened it.
  useEffect(() => () => closePreview(), []);
  if (!preview.target || !host) return null;
  const target = preview.target;
  const concealed = isPrivateRecord(target.record as { privacyReviewPending?: boolean; tagIds?: string[] });
  return createPortal(
    <div
      className={`record-preview-overlay${preview.pinned ? " pinned" : ""}`}
      role="region"
      aria-label={t("history_preview_region")}
      data-preview-kind={target.kind}
      data-preview-id={target.id}
      onMouseEnter={keepPreview}
      onMouseLeave={() => leavePreview()}
    >
      <div className="record-preview-bar">
        <Button size="small" onClick={closePreview}>{t("history_preview_close")}</Button>
      </div>
      {preview.pinned && preview.strip.length > 1 && (
        <div className="record-preview-strip" role="toolbar">
          {preview.strip.map((item: PreviewTarget) => (
            <button
              key={`${item.kind}:${item.id}`}
              type="button"
              className={`record-preview-strip-item${item.id === target.id ? " current" : ""}`}
              onClick={() => pinPreview(item, preview.strip)}
            >
              {stripLabel(item).slice(0, 24)}
            </button>
          ))}
        </div>
      )}
      <div className="record-preview-body">
        {/* Keyed by record, so a pane never shows the last record's content under the next one's header. */}
        {target.kind === "ocr" ? (
          <ImageRecordPane key={target.id} t={t} record={target.record} concealed={concealed} />
        ) : target.kind === "paste" ? (
          <TextSnippetPane key={target.id} t={t} item={target.record} concealed={concealed} />
        ) : (
          <PathReferencePane key={target.id} t={t} item={target.record} concealed={concealed} />
        )}
      </div>
    </div>,
    host,
  );
}

/** A neighbour's label: a pasted text by its text (its file name is internal), other records by name. */
function stripLabel(item: PreviewTarget): string {
  const record = item.record as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === "string" ? value.replace(/\s+/g, " ").trim() : "");
  if (item.kind === "paste" && record.kind !== "image") return text(record.preview) || text(record.result) || item.id;
  return text(record.filename) || text(record.preview) || text(record.result) || item.id;
}

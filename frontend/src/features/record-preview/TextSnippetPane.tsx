// The detail pane of a pasted item: its text read through the snippet reader (or its picture for
// image items), the pinned and edited markers, and copy actions. A failed read keeps the last
// text shown and offers Retry.
import { ReceivedMarker } from "../lan-sync";
import { Button, Tag } from "antd";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../feedback/failureNotice";
import type { Translator } from "../../i18n/catalogue";
import { copyImage, copyText } from "../../record-lists/copy";
import { useImageUrl } from "../../record-lists/imageLoader";
import { ZoomableImage } from "./ZoomableImage";
import { formatRecordTime } from "../../records";
import { readTextSnippet } from "../../desktop/api";

export interface PasteLike {
  id: string;
  kind?: string;
  path?: string;
  preview?: string;
  lastEditedAt?: number | null;
  versionCount?: number;
  pinned?: boolean;
  privacyReviewPending?: boolean;
  createdAt?: number;
}

export function TextSnippetPane(props: { t: Translator; item: PasteLike; concealed?: boolean }) {
  const { t, item } = props;
  const isImage = item.kind === "image";
  const [text, setText] = useState<string | null>(null);
  const [state, setState] = useState<"loading" | "ready" | "failed">("loading");
  const [error, setError] = useState("");
  const [retry, setRetry] = useState(0);
  const gen = useRef(0);
  const image = useImageUrl(isImage && item.path ? { path: item.path } : null, false, retry);

  useEffect(() => {
    if (isImage || !item.path || props.concealed) return;
    const mine = ++gen.current;
    setState("loading");
    readTextSnippet({ path: item.path }).then(
      (answer) => {
        if (mine !== gen.current) return;
        setText(typeof answer === "string" ? answer : "");
        setState("ready");
      },
      (e) => {
        if (mine !== gen.current) return;
        setError(errorText(e));
        setState("failed");
      },
    );
  }, [item.path, item.lastEditedAt, isImage, retry, props.concealed]);

  return (
    <div className="record-pane text-snippet-pane" data-record-id={item.id}>
      <div className="record-pane-header">
        <span className="record-pane-time">{formatRecordTime(item.createdAt, t)}</span>
        {item.pinned && <Tag>{t("record_pinned_marker")}</Tag>}
        <ReceivedMarker t={t} kind="paste" id={item.id} />
        {typeof item.lastEditedAt === "number" && (
          <span className="record-pane-edited">
            <Tag color="blue">{t("paste_edited")}</Tag>
            {t("paste_last_edited", formatRecordTime(item.lastEditedAt, t, false))}
          </span>
        )}
      </div>
      {props.concealed ? (
        <div className="record-private">{t("history_private_hidden")}</div>
      ) : isImage ? (
        image.state === "ready" ? <ZoomableImage url={image.url} alt={t("image_preview_alt")} t={t} />
          : image.state === "failed" ? <div className="record-pane-failed" role="alert">{t("image_read_failed")}<Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button></div>
          : <div className="record-pane-loading">{t("image_preview_loading")}</div>
      ) : (
        <>
          {state === "loading" && text === null && <div className="record-pane-loading" role="status">{t("text_preview_loading")}</div>}
          {state === "failed" && (
            <div className="record-pane-failed" role="alert">
              {t("text_preview_load_failed")} <span className="history-error-text">{error}</span>
              <Button size="small" onClick={() => setRetry((n) => n + 1)}>{t("retry")}</Button>
            </div>
          )}
          {text !== null && <pre className="record-pane-text-body snippet-text">{text}</pre>}
        </>
      )}
      <div className="record-pane-actions">
        {isImage ? (
          <Button size="small" disabled={props.concealed || !item.path} onClick={() => void copyImage(item.path!)}>{t("copy_image_to_clipboard")}</Button>
        ) : (
          <Button size="small" disabled={props.concealed || text === null} onClick={() => void copyText(text ?? "", "msg_copied_text")}>{t("copy_text")}</Button>
        )}
        <Button size="small" disabled={props.concealed || !item.path} onClick={() => void copyText(item.path!, "msg_copied_file_path")}>{t("text_copy_path")}</Button>
      </div>
    </div>
  );
}

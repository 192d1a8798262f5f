// The per-record toolbar of an archived row (copy, tags, pin in the archive) and the detail pane
// the hovered row shows.
import { Button, Tooltip } from "antd";
import { CopyOutlined, PushpinFilled, PushpinOutlined, TagOutlined } from "@ant-design/icons";
import { useEffect, useRef, useState } from "react";
import type { Translator } from "../../i18n/catalogue";
import { useFailureMessages } from "../../feedback/failureNotice";
import { RecordTagEditor } from "../../record-tags";
import type { ArchivedItem, ArchiveKind } from "./api";
import { copyRecordImage, copyScope, isCancellation, setScopePins, type ContentItem } from "../../records";

const tagIdsOf = (item: ArchivedItem) => (Array.isArray(item.tagIds) ? (item.tagIds as string[]) : []);

interface RowToolsProps {
  t: Translator;
  kind: ArchiveKind;
  item: ArchivedItem;
  pinned: boolean;
  onChanged: () => void;
}

export function ArchiveRowTools({ t, kind, item, pinned, onChanged }: RowToolsProps) {
  const failures = useFailureMessages(t);
  const reference = { kind, id: item.id };
  // Images copy their recognised text, or the image itself while there is none.
  const copy = async () => {
    try {
      if (kind === "ocr" && String(item.result ?? "").trim() === "") await copyRecordImage({ reference, record: item } as ContentItem, t);
      else await copyScope([reference], kind === "ocr" ? "text" : "mixed", t);
    } catch (error) {
      failures.error("msg_copy_failed", error);
    }
  };
  const pin = async () => {
    try {
      await setScopePins([reference], "archive", !pinned, t);
    } catch (error) {
      if (!isCancellation(error)) failures.error("content_pin_update_failed", error);
    }
    onChanged();
  };
  return (
    <span className="archive-row-tools">
      <Tooltip title={t("content_copy_selected")}>
        <Button size="small" type="text" className="archive-copy" aria-label={t("content_copy_selected")} icon={<CopyOutlined />} onClick={() => void copy()} />
      </Tooltip>
      <RecordTagEditor t={t} kind={kind} recordId={item.id} tagIds={tagIdsOf(item)} onSaved={onChanged}>
        <Button size="small" type="text" className="archive-tag" aria-label={t("tag_edit_record")} icon={<TagOutlined />} />
      </RecordTagEditor>
      <Tooltip title={pinned ? t("record_unpin") : t("record_pin")}>
        <Button
          size="small"
          type="text"
          className="archive-pin"
          aria-label={pinned ? t("record_unpin") : t("record_pin")}
          aria-pressed={pinned}
          icon={pinned ? <PushpinFilled /> : <PushpinOutlined />}
          onClick={() => void pin()}
        />
      </Tooltip>
    </span>
  );
}

const SHOW_DELAY_MS = 250;
const CLEAR_DELAY_MS = 80;

/** The hovered record after a short delay; leaving clears it after 80 ms unless another row is entered. */
export function useHoverDetail<T>() {
  const [shown, setShown] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const later = (run: () => void, ms: number) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(run, ms);
  };
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return {
    shown,
    enter: (value: T) => later(() => setShown(value), SHOW_DELAY_MS),
    leave: () => later(() => setShown(null), CLEAR_DELAY_MS),
    clear: () => later(() => setShown(null), 0),
  };
}

export function ArchiveDetail({ t, kind, item, pinned }: { t: Translator; kind: ArchiveKind; item: ArchivedItem | null; pinned: boolean }) {
  if (!item) return <aside className="archive-detail archive-detail-empty">{t("archive_preview_empty")}</aside>;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  return (
    <aside className="archive-detail" data-record-id={item.id}>
      {pinned && <div className="archive-detail-pinned">{t("archive_detail_pinned")}</div>}
      {kind === "ocr" && (
        <>
          <h4>{t("archive_detail_recognized_text")}</h4>
          <pre className="archive-detail-text">{text(item.result) || (item.ocrStatus === "no_text" ? t("archive_no_text") : t("archive_pending_ocr"))}</pre>
        </>
      )}
      {kind === "paste" && (
        <>
          <h4>{t("archive_detail_text_content")}</h4>
          <pre className="archive-detail-text">{text(item.preview) || text(item.content) || text(item.filename)}</pre>
        </>
      )}
      {kind === "path_ref" && (
        <>
          <h4>{t("archive_detail_original_path")}</h4>
          <pre className="archive-detail-text">{text(item.originalPath) || text(item.original_path) || text(item.filename)}</pre>
        </>
      )}
    </aside>
  );
}

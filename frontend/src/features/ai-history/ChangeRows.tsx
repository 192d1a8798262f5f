// One change of an operation (what it touched, before and after) and the viewer of the changed
// record's current content, read page by page under one version.
import { useEffect, useState } from "react";
import { Alert, Button, Checkbox, Modal, Spin, Tag } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import { errorText } from "../../feedback/failureNotice";
import { getAiHistoryRecord, type AiActivity, type AiChange, type AiHistoryRecord } from "../../ai-operations/api";
import { historyErrorKey, shortText, TRANSFER_FILES_FIRST, TRANSFER_FILES_MORE } from "../../ai-operations/historyRules";
import { valueText } from "./valueText";

const EXPANDED_CHARS = 4000;

function LongText({ t, text }: { t: Translator; text: string }) {
  const [shown, setShown] = useState(0);
  const chars = [...text];
  if (chars.length <= 60) return <span className="ai-history-value">{text}</span>;
  if (shown === 0) {
    return (
      <span className="ai-history-value">
        {shortText(text)}{" "}
        <Button type="link" size="small" onClick={() => setShown(EXPANDED_CHARS)}>{t("ai_history_expand_text")}</Button>
      </span>
    );
  }
  return (
    <span className="ai-history-value">
      {chars.slice(0, shown).join("")}
      {chars.length > shown && (
        <Button type="link" size="small" onClick={() => setShown(shown + EXPANDED_CHARS)}>{t("ai_history_more_text")}</Button>
      )}
    </span>
  );
}

export function ChangeRow(props: {
  t: Translator;
  change: AiChange;
  selectable: boolean;
  selected: boolean;
  disabled: boolean;
  onSelect: (on: boolean) => void;
  onView: () => void;
}) {
  const { t, change } = props;
  const fieldKey = `ai_history_field_${change.field}` as MessageKey;
  const field = t(fieldKey) !== fieldKey ? t(fieldKey) : change.field;
  return (
    <div className="ai-history-change" data-change-id={change.id} data-status={change.status}>
      {props.selectable && (
        <Checkbox checked={props.selected} disabled={props.disabled} aria-label={t("ai_history_select_change")}
          onChange={(e) => props.onSelect(e.target.checked)} />
      )}
      <div className="ai-history-change-body">
        <div className="ai-history-change-head">
          <span className="ai-history-change-record">{change.isPrivate && !change.recordLabel ? t("ai_history_private_record") : change.recordLabel || change.label}</span>
          <Tag>{field}</Tag>
          <Tag>{t(`ai_history_status_${change.status}` as MessageKey)}</Tag>
          {!change.isPrivate || change.recordLabel ? (
            <Button type="link" size="small" className="ai-history-view" onClick={props.onView}>{t("ai_history_view_current")}</Button>
          ) : null}
        </div>
        {(change.before !== null || change.after !== null) && (
          <div className="ai-history-change-values">
            <div><span className="ai-history-value-label">{t("ai_history_before")}</span><LongText t={t} text={valueText(t, change.field, change.before)} /></div>
            <div><span className="ai-history-value-label">{t("ai_history_after")}</span><LongText t={t} text={valueText(t, change.field, change.after)} /></div>
          </div>
        )}
      </div>
    </div>
  );
}

/** The changed record as it is now. */
export function ChangeViewer({ t, change, onClose }: { t: Translator; change: AiChange; onClose: () => void }) {
  const load = (offset: number, expectedVersion?: string) =>
    getAiHistoryRecord({ changeId: change.id, revealPrivate: false, offset, expectedVersion });
  return <RecordViewer t={t} recordKey={change.id} load={load} errorKey={(e) => historyErrorKey(e) as MessageKey} onClose={onClose} />;
}

/** A record's current content, read page by page under the version of the first page. */
export function RecordViewer(props: {
  t: Translator;
  recordKey: string;
  load: (offset: number, expectedVersion?: string) => Promise<AiHistoryRecord>;
  errorKey: (error: string) => MessageKey;
  onClose: () => void;
  className?: string;
  /** The record's image, when it has one; a failure answers the message key to show. */
  loadImage?: () => Promise<Uint8Array>;
  imageErrorKey?: (error: string) => MessageKey;
}) {
  const { t, recordKey, onClose } = props;
  const [pages, setPages] = useState<AiHistoryRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = (offset: number, expectedVersion?: string) => {
    setBusy(true);
    setError(null);
    props.load(offset, expectedVersion).then(
      (answer) => {
        setPages((earlier) => (offset === 0 ? [answer] : [...earlier, answer]));
        setBusy(false);
      },
      (failure) => {
        setError(t(props.errorKey(errorText(failure))));
        setBusy(false);
      },
    );
  };
  useEffect(() => load(0), [recordKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const [image, setImage] = useState<{ url: string } | { error: string } | null>(null);
  useEffect(() => {
    if (!props.loadImage) return;
    let url: string | null = null;
    let live = true;
    props.loadImage().then(
      (bytes) => {
        if (!live) return;
        url = URL.createObjectURL(new Blob([bytes as BlobPart]));
        setImage({ url });
      },
      (failure) => live && setImage({ error: t(props.imageErrorKey ? props.imageErrorKey(errorText(failure)) : "ai_cleanup_preview_unavailable") }),
    );
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [recordKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const first = pages[0];
  const last = pages[pages.length - 1];
  return (
    <Modal open width={640} title={t("ai_history_current_content")} footer={null} onCancel={onClose} wrapClassName={`ai-history-viewer ${props.className ?? ""}`}>
      {busy && pages.length === 0 && <Spin />}
      {error && <Alert type="error" showIcon title={error} action={<Button size="small" onClick={() => load(0)}>{t("retry")}</Button>} />}
      {first?.concealed && <div>{t("ai_history_private_hidden")}</div>}
      {first && first.exists === false && <div>{t("ai_history_record_gone")}</div>}
      {first?.exists && (
        <div className="ai-history-viewer-body">
          {first.filename && <div className="ai-history-viewer-file">{first.filename}</div>}
          {first.archiveMonth && <Tag>{first.archiveMonth}</Tag>}
          {image && "url" in image && <img className="ai-history-viewer-image" src={image.url} alt="" />}
          {image && "error" in image && <Alert className="ai-history-viewer-image-error" type="info" showIcon title={image.error} />}
          <pre className="ai-history-viewer-text">{pages.map((p) => p.text ?? "").join("")}</pre>
          {typeof last?.nextOffset === "number" && (
            <Button size="small" loading={busy} onClick={() => load(last.nextOffset as number, first.version)}>{t("ai_history_more_text")}</Button>
          )}
        </div>
      )}
    </Modal>
  );
}

/** The files of a device transfer an agent made, a few at first and more on request. */
export function TransferDetails({ t, activity }: { t: Translator; activity: AiActivity | null }) {
  const [shown, setShown] = useState(TRANSFER_FILES_FIRST);
  const files = activity?.files ?? [];
  const outcome = activity?.outcome;
  const outcomeKey = `ai_history_outcome_${outcome}` as MessageKey;
  return (
    <div className="ai-history-transfer">
      {outcome && t(outcomeKey) !== outcomeKey && <div className="ai-history-note">{t(outcomeKey)}</div>}
      {files.length === 0 && <div className="ai-history-note">{t("ai_history_transfer_no_files")}</div>}
      {files.slice(0, shown).map((file, i) => {
        const phaseKey = `ai_history_phase_${file.phase}` as MessageKey;
        return (
          <div key={`${i}:${file.name}`} className="ai-history-transfer-file">
            <span className="ai-history-value">{file.name}</span>
            {file.phase && <Tag>{t(phaseKey) !== phaseKey ? t(phaseKey) : file.phase}</Tag>}
          </div>
        );
      })}
      {files.length > shown && (
        <Button type="link" size="small" className="ai-history-more-files" onClick={() => setShown(shown + TRANSFER_FILES_MORE)}>
          {t("ai_history_more_files", files.length - shown)}
        </Button>
      )}
      {activity?.filesTruncated && <div className="ai-history-note">{t("ai_history_transfer_files_truncated")}</div>}
    </div>
  );
}

// The text pane of the page shown: its saved text (or the text being recognised), the editor,
// recognising again, verifying, and the page's versions with restore.
import type { ReactNode } from "react";
import { Button, Input, List, Space, Tag } from "antd";
import type { MessageKey, Translator } from "../../i18n/catalogue";
import type { PdfPageVersion } from "./api";

const SOURCE_TAGS: Record<string, [MessageKey, string]> = {
  ocr: ["pdf_source_ocr", "green"],
  reocr: ["pdf_source_reocr", "purple"],
  edit: ["pdf_source_edit", "blue"],
  replace: ["pdf_source_replace", "orange"],
};

export interface PdfTextPaneProps {
  t: Translator;
  page: number;
  /** The page's saved text has been read (null text: none saved yet). */
  loaded: boolean;
  text: string | null;
  streaming: string | null;
  /** The edit's text while the page is being edited, else null. */
  draft: string | null;
  busy: string | null;
  verified: boolean;
  hasTextLayer: boolean;
  versions: PdfPageVersion[] | null;
  onRecognise: () => void;
  onEdit: () => void;
  onTakeTextLayer: () => void;
  onDraft: (text: string) => void;
  onSave: () => void;
  onCancelEdit: () => void;
  onToggleVerified: () => void;
  onShowVersions: () => void;
  onRestore: (versionId: string) => void;
  /** What stands below the text: the find panel. */
  children?: ReactNode;
}

export function PdfTextPane(props: PdfTextPaneProps) {
  const { t, page, draft, busy, versions } = props;
  return (
    <div className="pdf-text">
      <Space wrap>
        <Button className="pdf-recognise" loading={busy === "ocr"} disabled={!!busy && busy !== "ocr"} onClick={props.onRecognise}>{t("pdf_reocr")}</Button>
        {draft === null ? (
          <>
            <Button className="pdf-edit" disabled={!props.loaded} onClick={props.onEdit}>{t("pdf_edit")}</Button>
            {props.hasTextLayer && (
              <Button className="pdf-use-text-layer" disabled={!props.loaded} onClick={props.onTakeTextLayer}>{t("pdf_use_text_layer")}</Button>
            )}
          </>
        ) : (
          <>
            <Button className="pdf-save" type="primary" onClick={props.onSave}>{t("pdf_edit_save")}</Button>
            <Button className="pdf-edit-cancel" onClick={props.onCancelEdit}>{t("pdf_edit_cancel")}</Button>
          </>
        )}
        <Button className="pdf-verify" onClick={props.onToggleVerified}>
          {t(props.verified ? "pdf_unmark_verified" : "pdf_mark_verified")}
        </Button>
        <Button className="pdf-versions" onClick={props.onShowVersions}>{t("pdf_versions")}</Button>
      </Space>
      {draft !== null ? (
        <Input.TextArea className="pdf-draft" autoSize={{ minRows: 8 }} placeholder={t("pdf_edit_placeholder")} value={draft} onChange={(e) => props.onDraft(e.target.value)} />
      ) : (
        <pre className="pdf-page-text" data-page={page} data-loaded={props.loaded ? "true" : "false"} data-streaming={props.streaming !== null}>{props.text ?? props.streaming ?? ""}</pre>
      )}
      {versions && (
        <List
          className="pdf-version-list"
          size="small"
          locale={{ emptyText: t("pdf_versions_empty") }}
          dataSource={versions}
          renderItem={(v) => (
            <List.Item className="pdf-version" data-current={v.is_current}>
              <Tag color={SOURCE_TAGS[v.source]?.[1]}>{SOURCE_TAGS[v.source] ? t(SOURCE_TAGS[v.source][0]) : v.source}</Tag>
              <span className="pdf-version-text">{v.text.slice(0, 60)}</span>
              {v.is_current ? <Tag color="green">{t("pdf_version_current")}</Tag> : (
                <Button size="small" className="pdf-restore" onClick={() => props.onRestore(v.id)}>{t("pdf_version_restore")}</Button>
              )}
            </List.Item>
          )}
        />
      )}
      {props.children}
    </div>
  );
}

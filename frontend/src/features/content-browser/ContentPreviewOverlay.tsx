// The combined list's detail pane over the left pane: the peeked or opened record with its label,
// type and time, the record's menu, and the kind's own pane (image with its text, pasted text,
// file reference), with the records related to it. A record that left the list is read again; one
// that is gone says so.
import { MoreOutlined, TagsOutlined } from "@ant-design/icons";
import { Alert, Button, Dropdown, Spin, type MenuProps } from "antd";
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { Translator } from "../../i18n/catalogue";
import { ImageRecordPane, type ImageRecordLike } from "../record-preview";
import { PathReferencePane, type PathItemLike } from "../record-preview";
import { closePreview, keepPreview, leavePreview, pinPreview, usePreview, type PreviewTarget } from "../../record-lists";
import { TextSnippetPane, type PasteLike } from "../record-preview";
import "../record-preview/record-preview.css";
import "./content-browser.css";
import { formatRecordTime, recordCreatedAt } from "../../record-lists/listRules";
import { isConcealed, type CardAction } from "./RecordCard";
import { RecordTagEditor } from "../../record-tags";
import { RelatedRecords } from "./RelatedRecords";
import { getContentRecords, recordLabel, typeLabel, type ContentItem, type ContentQuery } from "../../records";

export interface ContentPreviewOverlayProps {
  t: Translator;
  /** The record as the list holds it now, or null when it left the list. */
  resolve: (target: PreviewTarget) => ContentItem | null;
  /** The record's menu (the list's per-record actions). */
  actionsOf: (item: ContentItem) => CardAction[];
  disabled: boolean;
  /** The list's browse query, which the related records stay within. */
  query?: ContentQuery | null;
}

/** A list item as a preview target: the record's fields with its id. */
export function previewTarget(item: ContentItem): PreviewTarget {
  return { kind: item.reference.kind, id: item.reference.id, record: { ...item.record, id: item.reference.id } };
}

/** The kind's own pane for a record. */
export function RecordKindPane({ t, item, concealed }: { t: Translator; item: ContentItem; concealed: boolean }) {
  const id = item.reference.id;
  // Keyed by record, so a pane never shows the last record's content under the next one's header.
  if (item.reference.kind === "ocr") {
    const created = recordCreatedAt(item.record ?? {});
    return <ImageRecordPane key={id} t={t} record={{ ...(item.record as ImageRecordLike), id, timestamp: created ?? undefined }} concealed={concealed} />;
  }
  if (item.reference.kind === "paste") return <TextSnippetPane key={id} t={t} item={{ ...(item.record as PasteLike), id }} concealed={concealed} />;
  return <PathReferencePane key={id} t={t} item={{ ...(item.record as PathItemLike), id }} concealed={concealed} />;
}

type Reread = { key: string; state: "loading" | "ready" | "gone" | "failed"; item: ContentItem | null };

export function ContentPreviewOverlay(props: ContentPreviewOverlayProps) {
  const { t } = props;
  const preview = usePreview();
  const target = preview.target;
  const [host, setHost] = useState<HTMLElement | null>(null);
  useEffect(() => setHost(document.querySelector<HTMLElement>(".pane[data-pane=left]")), [target]);

  // A shown record that the list no longer holds is read again (deleted, or filtered out).
  const listed = target ? props.resolve(target) : null;
  const targetKey = target ? `${target.kind}\u0000${target.id}` : "";
  const [reread, setReread] = useState<Reread | null>(null);
  const [retry, setRetry] = useState(0);
  const [tagging, setTagging] = useState(false);
  useEffect(() => setTagging(false), [targetKey]);
  const lastGood = useRef<ContentItem | null>(null);
  useEffect(() => {
    if (!target || listed) {
      setReread(null);
      return;
    }
    let live = true;
    setReread((current) => ({ key: targetKey, state: "loading", item: current?.key === targetKey ? current.item : null }));
    getContentRecords([{ kind: target.kind, id: target.id }], false).then(
      (items) => live && setReread({ key: targetKey, state: items[0] ? "ready" : "gone", item: items[0] ?? null }),
      () => live && setReread((current) => ({ key: targetKey, state: "failed", item: current?.key === targetKey ? current.item : null })),
    );
    return () => {
      live = false;
    };
    // The target's record object changes with every list refresh; the key and presence decide.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [targetKey, listed === null, retry]);

  useEffect(() => {
    if (!target) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented && !document.querySelector(".ant-modal-wrap, .content-delete-confirm")) closePreview();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [target]);
  // The pane goes with the list that opened it.
  useEffect(() => () => closePreview(), []);

  if (!target || !host) return null;
  const item = listed ?? (reread?.key === targetKey ? reread.item : null);
  if (item) lastGood.current = item;
  const shown = item ?? (lastGood.current && lastGood.current.reference.kind === target.kind && lastGood.current.reference.id === target.id ? lastGood.current : null);
  const state = listed ? "ready" : reread?.key === targetKey ? reread.state : "loading";

  const actions = shown ? [...props.actionsOf(shown)] : [];
  // The pane's own tag editor, before the favorite item as on the cards.
  if (shown) {
    const at = actions.findIndex((a) => a.key === "favorite");
    actions.splice(at < 0 ? actions.length : at, 0, { key: "tags", label: t("tag_manage"), icon: <TagsOutlined />, run: () => setTagging(true) });
  }
  const menu: MenuProps["items"] = [];
  for (const action of actions) {
    if (action.divider && menu.length > 0) menu.push({ type: "divider" });
    menu.push({ key: action.key, label: action.label, danger: action.danger, disabled: action.disabled || props.disabled, icon: action.icon });
  }
  const concealed = shown ? isConcealed(shown) : false;
  const created = shown ? recordCreatedAt(shown.record ?? {}) : null;
  const restored = shown && typeof shown.record.restoredAt === "number" && shown.record.restoredAt > 0 ? shown.record.restoredAt : null;

  return createPortal(
    <div
      className={`record-preview-overlay content-preview-pane${preview.pinned ? " pinned" : ""}`}
      role="region"
      aria-label={t("content_preview_record")}
      data-preview-kind={target.kind}
      data-preview-id={target.id}
      data-preview-state={state}
      onMouseEnter={keepPreview}
      onMouseLeave={() => leavePreview()}
    >
      <div className="record-preview-bar content-preview-header">
        {shown && (
          <div className="content-preview-title">
            <span className="content-preview-label">{concealed ? t("privacy_content_hidden") : recordLabel(shown)}</span>
            <span className="content-preview-type">{t(typeLabel(shown))}</span>
            <span className="content-preview-time">
              {formatRecordTime(created) ?? t("record_time_unknown")}
              {restored !== null && ` · ${t("record_restored")}`}
            </span>
          </div>
        )}
        {shown && (
          <RecordTagEditor
            t={t}
            kind={shown.reference.kind}
            recordId={shown.reference.id}
            tagIds={shown.record?.tagIds ?? []}
            open={tagging}
            onOpenChange={setTagging}
            onSaved={() => setTagging(false)}
          >
            <span className="content-card-tag-anchor" aria-hidden="true" />
          </RecordTagEditor>
        )}
        {shown && actions.length > 0 && (
          <Dropdown
            trigger={["click"]}
            menu={{ items: menu, onClick: ({ key }) => actions.find((a) => a.key === key)?.run() }}
            disabled={props.disabled}
          >
            <Button size="small" type="text" aria-label={t("record_more_actions")} data-action="preview-more" icon={<MoreOutlined />} />
          </Dropdown>
        )}
        <Button size="small" onClick={closePreview}>
          {t("history_preview_close")}
        </Button>
      </div>
      {preview.strip.length > 1 && (
        <div className="record-preview-strip" role="toolbar">
          {preview.strip.map((neighbour) => (
            <button
              key={`${neighbour.kind}:${neighbour.id}`}
              type="button"
              className={`record-preview-strip-item${neighbour.id === target.id && neighbour.kind === target.kind ? " current" : ""}`}
              onClick={() => pinPreview(neighbour, preview.strip)}
            >
              {(recordLabel({ reference: { kind: neighbour.kind, id: neighbour.id }, record: neighbour.record } as ContentItem, 24) || neighbour.id).slice(0, 24)}
            </button>
          ))}
        </div>
      )}
      {state === "loading" && !shown && (
        <div className="record-pane-loading" role="status">
          <Spin size="small" />
        </div>
      )}
      {(state === "gone" || state === "failed") && (
        <Alert
          type="warning"
          showIcon
          title={state === "failed" && shown ? t("content_refresh_failed") : t("content_record_unavailable")}
          action={
            <Button size="small" onClick={() => setRetry((n) => n + 1)}>
              {t("retry")}
            </Button>
          }
        />
      )}
      {shown && state !== "gone" && (
        <div className="record-preview-body">
          <RecordKindPane t={t} item={shown} concealed={concealed} />
          {!concealed && <RelatedRecords t={t} item={shown} query={props.query ?? null} onOpen={(other) => pinPreview(previewTarget(other), [])} />}
        </div>
      )}
    </div>,
    host,
  );
}

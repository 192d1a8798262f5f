// One record as a card: kind icon or thumbnail, label (search hits marked, or the private
// placeholder), record time, number, and the toolbar whose inline buttons follow the user's
// toolbar preference; the other actions sit in the "more" menu.
import {
  CheckSquareOutlined,
  CopyOutlined,
  DeleteOutlined,
  EditOutlined,
  EyeInvisibleOutlined,
  EyeOutlined,
  FileImageOutlined,
  FileOutlined,
  FileTextOutlined,
  FolderOpenOutlined,
  PictureOutlined,
  PushpinFilled,
  PushpinOutlined,
  StarFilled,
  StarOutlined,
  TagsOutlined,
  FileSearchOutlined,
  InboxOutlined,
  LinkOutlined,
} from "@ant-design/icons";
import { Button, Checkbox, Tooltip } from "antd";
import { memo, useState, type MouseEvent, type ReactNode } from "react";
import type { Translator } from "../../i18n/catalogue";
import { ReceivedMarker } from "../lan-sync";
import { RecordContextMenu, RecordMoreButton } from "../../record-lists";
import type { MenuItem } from "../../record-lists";
import { RecordTagEditor, RecordNoteLine, TagStrip, forgetReveal, isRevealed, reveal, useConcealmentRevision } from "../../record-tags";
import { Highlighted } from "../../record-lists/Highlighted";
import { highlightSearch } from "../../record-lists/listRules";
import { RecordTime } from "../../record-lists/RecordTime";
import { splitToolbar, type ToolbarAction, type ToolbarLayout } from "./recordToolbar";
import { useThumbnail } from "./thumbnails";
import { hasImage, isPastedText, NOTE_TAG, PRIVATE_TAG, recordFilePath, recordLabel, type ContentItem } from "../../records";

export type CardAction = ToolbarAction & { divider?: boolean; icon?: ReactNode };

const ACTION_ICONS: Record<string, ReactNode> = {
  pin: <PushpinOutlined />,
  unpin: <PushpinFilled />,
  favorite: <StarOutlined />,
  unfavorite: <StarFilled />,
  "copy-content": <CopyOutlined />,
  "copy-image": <PictureOutlined />,
  "copy-path": <LinkOutlined />,
  "reveal-file": <FolderOpenOutlined />,
  delete: <DeleteOutlined />,
  tags: <TagsOutlined />,
  "note-view": <FileSearchOutlined />,
  "note-edit": <EditOutlined />,
  archive: <InboxOutlined />,
  select: <CheckSquareOutlined />,
};

/** Whether a record's content is hidden: tagged private or waiting for the privacy check. */
export function isConcealed(item: ContentItem): boolean {
  return item.record?.privacyReviewPending === true || (item.record?.tagIds ?? []).includes(PRIVATE_TAG);
}

function cardText(item: ContentItem): string {
  const record = item.record ?? {};
  const raw = isPastedText(item) ? String(record.preview || record.result || "") : String(record.filename || record.result || "");
  return raw.replace(/\s+/g, " ").trim();
}

function KindIcon({ item }: { item: ContentItem }) {
  if (item.reference.kind === "path_ref") return <FileOutlined />;
  return hasImage(item) ? <FileImageOutlined /> : <FileTextOutlined />;
}

export function RecordThumbnail({ item, blurred }: { item: ContentItem; blurred: boolean }) {
  const path = hasImage(item) && !blurred ? recordFilePath(item) : null;
  const asset = typeof item.record?.imageAssetFilePk === "number" ? item.record.imageAssetFilePk : null;
  const { url } = useThumbnail(path, asset);
  return (
    <div className="content-card-thumb" data-kind={item.reference.kind}>
      {url ? <img src={url} alt="" draggable={false} /> : <KindIcon item={item} />}
      {item.record?.hasAnnotation === true && <span className="content-card-badge" aria-hidden="true" />}
    </div>
  );
}

export interface RecordCardProps {
  item: ContentItem;
  rowKey: string;
  t: Translator;
  number: number | null;
  search: string;
  blurred: boolean;
  selectMode: boolean;
  selected: boolean;
  focused?: boolean;
  missing: boolean;
  actions: CardAction[];
  layout: ToolbarLayout;
  disabled: boolean;
  onActivate: (event: MouseEvent) => void;
  onFocus: () => void;
  onCustomize: () => void;
  /** Filters the list by a tag clicked on the strip. */
  onTagFilter?: (tagId: string) => void;
  inArchiveView?: boolean;
  /** With a selection the context menu holds the selection's actions. */
  selection?: { count: number; items: MenuItem[] } | null;
}

// The note items come from the record menu itself (with the record's tags).
const NOTE_KEYS = ["note-view", "note-edit"];

function menuItems(actions: readonly CardAction[], disabled: boolean): MenuItem[] {
  const items: MenuItem[] = [];
  for (const action of actions) {
    if (NOTE_KEYS.includes(action.key)) continue;
    if (action.divider && items.length > 0) items.push({ type: "divider", key: `divider-${action.key}` });
    items.push({
      key: action.key,
      label: action.label,
      danger: action.danger,
      disabled: action.disabled || disabled,
      icon: action.icon ?? ACTION_ICONS[action.key],
      onClick: ({ domEvent }) => {
        domEvent.stopPropagation();
        action.run();
      },
    });
  }
  return items;
}

export const RecordCard = memo(function RecordCard(props: RecordCardProps) {
  const { item, t, search } = props;
  const { kind, id } = item.reference;
  useConcealmentRevision();
  const revealed = isRevealed(kind, id);
  const concealed = isConcealed(item) && !revealed;
  const [tagging, setTagging] = useState(false);
  const tagIds = item.record?.tagIds ?? [];
  // The tag editor belongs to the card, so the toolbar button and the menu item both open it.
  const actions: CardAction[] = [...props.actions];
  const tagsAt = actions.findIndex((a) => a.key === "favorite");
  actions.splice(tagsAt < 0 ? actions.length : tagsAt, 0, { key: "tags", label: t("tag_edit_record"), run: () => setTagging(true) });
  const { inline } = splitToolbar(actions, props.layout);
  const note = typeof item.record?.searchNoteExcerpt === "string" ? item.record.searchNoteExcerpt.replace(/[\r\n]+/g, " ") : "";
  const showNote =
    !concealed && item.record?.privacyReviewPending !== true && search.trim() !== "" && note !== "" && highlightSearch(note, search).some((p) => p.hit);
  const items = menuItems(actions, props.disabled);
  const footer: MenuItem[] = [{ key: "customize-toolbar", label: t("record_toolbar_customize"), onClick: props.onCustomize }];
  const target = { kind, id, tagIds };
  const text = cardText(item);
  const revealLabel = revealed ? t("privacy_hide_content") : item.record?.privacyReviewPending === true ? t("privacy_review_pending_reveal") : t("privacy_show_content");
  return (
    <RecordContextMenu t={t} target={target} items={items} selection={props.selection} disabled={props.disabled}>
      <div
        className={`content-card${props.selected ? " is-selected" : ""}${props.missing ? " is-missing" : ""}`}
        data-row-key={props.rowKey}
        data-record-card
        data-kind={kind}
        data-record-id={id}
        role="option"
        aria-selected={props.selectMode ? props.selected : undefined}
        tabIndex={props.focused ? 0 : -1}
        onClick={props.onActivate}
        onFocus={props.onFocus}
      >
        {props.selectMode && <Checkbox className="content-card-check" checked={props.selected} tabIndex={-1} />}
        <RecordThumbnail item={item} blurred={props.blurred || concealed} />
        <div className="content-card-body">
          <div className="content-card-label">
            {concealed ? (
              <span className="content-card-private">
                {item.record?.privacyReviewPending === true ? t("privacy_review_pending_hidden") : t("privacy_content_hidden")}
              </span>
            ) : showNote ? (
              <>
                <span className="content-card-note-label">{t("record_note_label")}</span> <Highlighted text={note} search={search} />
              </>
            ) : search.trim() && text ? (
              <Highlighted text={text} search={search} />
            ) : (
              recordLabel(item)
            )}
          </div>
          <div className="content-card-meta">
            <RecordTime t={t} record={item.record ?? {}} className="content-card-time" />
            {tagIds.includes(NOTE_TAG) && <FileSearchOutlined className="content-card-has-note" />}
            {props.number !== null && <span className="content-card-number">#{props.number}</span>}
            <ReceivedMarker t={t} kind={kind} id={id} />
          </div>
          <div className="content-card-tags">
            <TagStrip
              t={t}
              kind={kind}
              recordId={id}
              tagIds={tagIds}
              concealed={concealed}
              privacyReviewPending={item.record?.privacyReviewPending === true}
              lanTransferReceived={item.record?.lanTransferReceived === true}
              lanSyncReceived={item.record?.lanSyncReceived === true}
              clipboardCollected={item.record?.clipboardCollected === true}
              inArchiveView={props.inArchiveView}
              onFilter={props.onTagFilter}
            />
          </div>
          {!showNote && <RecordNoteLine t={t} kind={kind} recordId={id} tagIds={tagIds} concealed={concealed} />}
        </div>
        {isConcealed(item) && (
          <Button
            size="small"
            type="text"
            className="content-card-private-toggle"
            title={revealLabel}
            icon={revealed ? <EyeInvisibleOutlined /> : <EyeOutlined />}
            onClick={(event) => {
              event.stopPropagation();
              if (revealed) forgetReveal(kind, id);
              else reveal(kind, id);
            }}
          >
            {revealLabel}
          </Button>
        )}
        <div className="content-card-actions" onClick={(event) => event.stopPropagation()}>
          {inline.map((action) => (
            // Beside the button, inside its own card: above it the tip would cover the card before.
            <Tooltip key={action.key} title={action.label} placement="left">
              <Button
                size="small"
                type="text"
                danger={action.danger}
                aria-label={action.label}
                data-action={action.key}
                disabled={action.disabled || props.disabled}
                icon={action.icon ?? ACTION_ICONS[action.key]}
                onClick={(event) => {
                  event.stopPropagation();
                  action.run();
                }}
              />
            </Tooltip>
          ))}
          <RecordTagEditor t={t} kind={kind} recordId={id} tagIds={tagIds} open={tagging} onOpenChange={setTagging} onSaved={() => setTagging(false)}>
            <span className="content-card-tag-anchor" aria-hidden="true" />
          </RecordTagEditor>
          <RecordMoreButton t={t} target={target} items={items} footer={footer} inlineKeys={inline.map((a) => a.key)} disabled={props.disabled} />
        </div>
      </div>
    </RecordContextMenu>
  );
});

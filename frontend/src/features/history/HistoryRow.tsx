// One row of a per-kind history list: check box, thumbnail, number, summary with its search hits,
// pin and favorite marks, the kind's badges, the tag strip, and the record menu (right click,
// the ContextMenu key or the "more" button) with the tag editor it opens. The lists give what
// differs: the thumbnail, the summary, the badges and the menu's items.
import { Checkbox } from "antd";
import { useMemo, useState, type ReactNode } from "react";
import type { Translator } from "../../i18n/catalogue";
import { ReceivedMarker } from "../lan-sync";
import { RecordContextMenu, RecordMoreButton, RecordTime } from "../../record-lists";
import type { MenuItem } from "../../record-lists";
import { RecordTagEditor, RecordNoteLine, TagStrip } from "../../record-tags";
import { type RecordKind } from "../../records";
import { historyRowClass, ROW_CLASS, rowSummaryClass } from "./rowParts";

export interface HistoryRowRecord {
  id: string;
  tagIds?: string[];
  favoritedAt?: number | null;
  archiveMonth?: string | null;
  privacyReviewPending?: boolean;
  lanSyncReceived?: boolean;
  lanTransferReceived?: boolean;
  clipboardCollected?: boolean;
}

export interface HistoryRowProps {
  t: Translator;
  kind: RecordKind;
  item: HistoryRowRecord;
  pinned: boolean;
  concealed: boolean;
  index: number | null;
  selecting: boolean;
  selected: boolean;
  /** The record the result tab shows. */
  current?: boolean;
  thumb?: ReactNode;
  summary: ReactNode;
  summaryMuted?: boolean;
  /** The kind's own badges (line and version counts, file state). */
  badges?: ReactNode;
  /** The list's items for this record; the row adds the tag editor's item, the menu the note items. */
  menu: MenuItem[];
  disabled?: boolean;
  /** A click, Enter or Space; Shift extends a selection. */
  onActivate: (event?: { shiftKey?: boolean }) => void;
  onPreview?: () => void;
  onLeave?: () => void;
  /** The focus left the row for `next` (the pointer's leaving is `onLeave`). */
  onFocusLeave?: (next: EventTarget | null) => void;
  onTagFilter?: (tagId: string) => void;
}

export function HistoryRow(props: HistoryRowProps) {
  const { t, kind, item } = props;
  const [tagging, setTagging] = useState(false);
  const [tagEditorBuilt, setTagEditorBuilt] = useState(false);
  const tagIds = useMemo(() => item.tagIds ?? [], [item.tagIds]);
  const menu = useMemo<MenuItem[]>(() => {
    const editTags = () => {
      setTagEditorBuilt(true);
      setTagging(true);
    };
    return [...props.menu, { type: "divider", key: "tags-divider" }, { key: "tags", label: t("tag_edit_record"), onClick: editTags }];
  }, [props.menu, t]);
  const target = useMemo(() => ({ kind, id: item.id, tagIds }), [kind, item.id, tagIds]);
  return (
    <RecordContextMenu t={t} target={target} items={menu} disabled={props.disabled}>
      <div
        className={historyRowClass(props)}
        role="option"
        aria-selected={props.selected}
        aria-current={props.current ? "true" : undefined}
        tabIndex={0}
        data-history-row
        data-record-card
        data-record-id={item.id}
        onClick={props.onActivate}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget) return;
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            props.onActivate(e);
          }
        }}
        onMouseEnter={props.onPreview}
        onFocus={props.onPreview}
        onMouseLeave={props.onLeave}
        onBlur={(e) => (props.onFocusLeave ? props.onFocusLeave(e.relatedTarget) : props.onLeave?.())}
      >
        {props.selecting && <Checkbox checked={props.selected} onClick={(e) => e.stopPropagation()} onChange={(e) => props.onActivate(e.nativeEvent)} />}
        {props.thumb}
        <span className={ROW_CLASS.main}>
          <span className={ROW_CLASS.line}>
            {props.index !== null && <span className={ROW_CLASS.number}>#{props.index}</span>}
            <span className={rowSummaryClass(props.summaryMuted)}>{props.concealed ? t("history_private_hidden") : props.summary}</span>
          </span>
          <span className={ROW_CLASS.meta}>
            {props.pinned && <span className={ROW_CLASS.pin}>{t("record_pinned_marker")}</span>}
            {item.favoritedAt ? (
              <span className={ROW_CLASS.favorite} aria-label={t("history_favorited")}>
                ★
              </span>
            ) : null}
            <RecordTime t={t} record={item} className={ROW_CLASS.time} />
            {props.badges}
            {item.archiveMonth && <span>{t("history_archived_badge")}</span>}
            <ReceivedMarker t={t} kind={kind} id={item.id} />
          </span>
          <span className={ROW_CLASS.tags} onClick={(e) => e.stopPropagation()}>
            <TagStrip
              t={t}
              kind={kind}
              recordId={item.id}
              tagIds={tagIds}
              concealed={props.concealed}
              privacyReviewPending={item.privacyReviewPending === true}
              lanSyncReceived={item.lanSyncReceived === true}
              lanTransferReceived={item.lanTransferReceived === true}
              clipboardCollected={item.clipboardCollected === true}
              inArchiveView={!!item.archiveMonth}
              onFilter={props.onTagFilter}
            />
          </span>
          <RecordNoteLine t={t} kind={kind} recordId={item.id} tagIds={tagIds} concealed={props.concealed} />
        </span>
        <span className={ROW_CLASS.actions} onClick={(e) => e.stopPropagation()}>
          {/* Built on first use: a long list would otherwise build one popover per row. It stays
              afterwards, so a choice left for the tag manager comes back with it. */}
          {tagEditorBuilt && (
            <RecordTagEditor t={t} kind={kind} recordId={item.id} tagIds={tagIds} open={tagging} onOpenChange={setTagging} onSaved={() => setTagging(false)}>
              <span className="content-card-tag-anchor" aria-hidden="true" />
            </RecordTagEditor>
          )}
          <RecordMoreButton t={t} target={target} items={menu} inlineKeys={[]} disabled={props.disabled} className={ROW_CLASS.menu} />
        </span>
      </div>
    </RecordContextMenu>
  );
}

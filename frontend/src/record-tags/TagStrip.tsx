// The chips on a record: its tags and badges in display order, as many as fit the width, the
// rest behind a "+N" button.
import { Button, Popover, Tag as Chip, Tooltip } from "antd";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { MessageKey, Translator } from "../i18n/catalogue";
import { useTagStore, requestTags } from "./tagStore";
import { CLIPBOARD_TAG, FILE_CHANGED_TAG, SYNC_TAG, TRANSFER_TAG, chipsThatFit, displayOrder, recordChips, tagDisplayName } from "./tagRules";
import "./tags.css";
import { checkPathReferenceModified } from "./api";
import { type RecordKind } from "../records";
import { useSettings } from "../app-settings";

export interface TagStripProps {
  t: Translator;
  kind: RecordKind;
  recordId: string;
  tagIds: readonly string[];
  concealed?: boolean;
  privacyReviewPending?: boolean;
  lanTransferReceived?: boolean;
  lanSyncReceived?: boolean;
  /** Received during the current sync connection (else in an earlier one). */
  lanSyncCurrent?: boolean;
  clipboardCollected?: boolean;
  inArchiveView?: boolean;
  max?: number;
  /** Filters the list by a tag (not offered for "File changed"). */
  onFilter?: (tagId: string) => void;
}

const GAP = 4;
const MORE_WIDTH = 36;

/** Whether a file reference's file changed, checked on mount, on focus and when it is relocated. */
function useFileChanged(kind: RecordKind, id: string): boolean {
  const [changed, setChanged] = useState(false);
  useEffect(() => {
    if (kind !== "path_ref") return;
    let generation = 0;
    const check = () => {
      const mine = ++generation;
      checkPathReferenceModified({ id }).then(
        (answer) => mine === generation && setChanged(answer === true),
        () => mine === generation && setChanged(false),
      );
    };
    const onRelocated = (event: Event) => {
      const detail = (event as CustomEvent<{ id?: unknown } | undefined>).detail;
      if (!detail || detail.id === undefined || String(detail.id) === id) check();
    };
    check();
    window.addEventListener("focus", check);
    window.addEventListener("tessmark:path-reference-relocated", onRelocated);
    return () => {
      generation += 1;
      window.removeEventListener("focus", check);
      window.removeEventListener("tessmark:path-reference-relocated", onRelocated);
    };
  }, [kind, id]);
  return changed;
}

function badgeTooltip(id: string, syncCurrent: boolean | undefined): MessageKey | null {
  if (id === FILE_CHANGED_TAG) return "path_ref_modified_hint";
  if (id === CLIPBOARD_TAG) return "tag_system_clipboard_description";
  if (id === SYNC_TAG) return syncCurrent ? "lan_sync_record_received" : "lan_sync_record_received_before";
  if (id === TRANSFER_TAG) return "lan_transfer_record_received";
  return null;
}

export function TagStrip(props: TagStripProps) {
  const { t, kind, recordId, tagIds, max, onFilter } = props;
  const store = useTagStore();
  const { settings } = useSettings();
  const fileChanged = useFileChanged(kind, recordId);
  useEffect(() => {
    requestTags();
  }, []);

  const order = useMemo(() => displayOrder(settings.tag_display_order ?? [], store.tags), [settings.tag_display_order, store.tags]);
  const chips = recordChips(
    {
      tagIds,
      concealed: !!props.concealed,
      privacyReviewPending: props.privacyReviewPending,
      lanTransferReceived: props.lanTransferReceived,
      lanSyncReceived: props.lanSyncReceived,
      clipboardCollected: props.clipboardCollected,
      fileChanged,
      inArchiveView: props.inArchiveView,
    },
    { order, hidden: settings.hidden_tag_ids ?? [], keepSyncBadges: settings.lan_sync_keep_received_badges !== false },
  ).filter((id) => id.startsWith("system:") || store.byId.has(id));

  const row = useRef<HTMLDivElement | null>(null);
  const measure = useRef<HTMLDivElement | null>(null);
  const [fit, setFit] = useState(chips.length);
  const chipKey = chips.join("\n");
  useLayoutEffect(() => {
    const box = row.current;
    const ruler = measure.current;
    if (!box || !ruler) return;
    const update = () => {
      const widths = [...ruler.children].map((c) => (c as HTMLElement).offsetWidth);
      const available = box.clientWidth;
      // Without layout (a hidden pane) everything counts as fitting.
      setFit(available > 0 ? chipsThatFit(widths, available, GAP, MORE_WIDTH, max) : Math.min(chips.length, max ?? chips.length));
    };
    update();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(update);
    observer.observe(box);
    return () => observer.disconnect();
  }, [chipKey, max, chips.length]);

  if (chips.length === 0) return null;
  const render = (id: string) => {
    const label = tagDisplayName(id, store.byId, t);
    const tip = badgeTooltip(id, props.lanSyncCurrent);
    const clickable = !!onFilter && id !== FILE_CHANGED_TAG;
    const chip = (
      <Chip
        key={id}
        className={`record-tag-chip${clickable ? " record-tag-chip-clickable" : ""}`}
        data-tag-id={id}
        onClick={
          clickable
            ? (event) => {
                event.stopPropagation();
                onFilter!(id);
              }
            : undefined
        }
      >
        {label}
      </Chip>
    );
    return tip ? (
      <Tooltip key={id} title={t(tip)}>
        {chip}
      </Tooltip>
    ) : (
      chip
    );
  };
  const shown = chips.slice(0, fit);
  const rest = chips.slice(fit);
  return (
    <div className="record-tag-strip" ref={row} onClick={(event) => event.stopPropagation()}>
      <div className="record-tag-strip-measure" ref={measure} aria-hidden="true">
        {chips.map((id) => (
          <span key={id} className="ant-tag record-tag-chip">
            {tagDisplayName(id, store.byId, t)}
          </span>
        ))}
      </div>
      {shown.map(render)}
      {rest.length > 0 && (
        <Popover trigger="click" content={<div className="record-tag-strip-rest">{rest.map(render)}</div>}>
          <Button size="small" type="text" className="record-tag-more" aria-label={t("tag_more_label", rest.length)} onClick={(event) => event.stopPropagation()}>
            {t("tag_more_count", rest.length)}
          </Button>
        </Popover>
      )}
    </div>
  );
}

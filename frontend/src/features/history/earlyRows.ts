// The image history's first rows as plain DOM, drawn at a start while the window's first render
// still runs: the same markup the React row (HistoryRow, ImageRow) gives the same record in that
// first render, where no pin, thumbnail, tag catalogue entry, note or received mark has been read
// yet. A record whose first-render row would show more than this builds is refused (null), and the
// start then waits for React as before.
import type { Translator } from "../../i18n/catalogue";
import { displayIndexOf, type ImageHistoryItem } from "../../record-lists/historyPaging";
import { formatRecordTime, highlightSearch, recordCreatedAt } from "../../record-lists/listRules";
import { imageSummary, isPrivateRecord, lineCount } from "../../records/texts";
import { recordChips } from "../../record-tags/tagRules";
import { historyRowClass, ROW_CLASS, rowSummaryClass } from "./rowParts";

/** What the rows take from the window besides the records. */
export interface EarlyRowParts {
  t: Translator;
  /** The class the record menu's trigger puts in front of the row's own. */
  triggerClass: string;
  /** The row's "more" button as the component library draws it (it shows no record data). */
  actionsHtml: string;
  /** The settings the tag strip reads. */
  hiddenTagIds: readonly string[];
  keepSyncBadges: boolean;
  /** The tag catalogue as read so far (a catalogue tag shows a chip). */
  knownTags: ReadonlySet<string>;
}

/** The rows for `items` in order, or null when one of them needs more than a first render shows. */
export function earlyImageRows(doc: Document, items: readonly ImageHistoryItem[], indices: unknown, parts: EarlyRowParts): HTMLElement[] | null {
  const rows: HTMLElement[] = [];
  for (const item of items) {
    const row = earlyImageRow(doc, item, displayIndexOf(item, indices), parts);
    if (!row) return null;
    rows.push(row);
  }
  return rows;
}

function earlyImageRow(doc: Document, item: ImageHistoryItem, index: number | null, parts: EarlyRowParts): HTMLElement | null {
  const { t } = parts;
  const concealed = isPrivateRecord(item);
  if (shownChips(item, concealed, parts) || (typeof item.restoredAt === "number" && item.restoredAt > 0)) return null;
  const el = (tag: string, className?: string, text?: string) => {
    const node = doc.createElement(tag);
    if (className !== undefined) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const row = el("div", `${parts.triggerClass} ${historyRowClass({})}`);
  row.setAttribute("role", "option");
  row.setAttribute("aria-selected", "false");
  row.tabIndex = 0;
  row.dataset.historyRow = "true";
  row.dataset.recordCard = "true";
  row.dataset.recordId = item.id;
  row.append(el("span", ROW_CLASS.thumbBox));

  const summary = imageSummary(item);
  const summaryBox = el("span", rowSummaryClass(summary.kind !== "text"));
  if (concealed) summaryBox.textContent = t("history_private_hidden");
  else if (summary.kind === "text") summaryBox.append(...highlightSearch(summary.text, "").map((piece) => el("span", undefined, piece.text)));
  else summaryBox.textContent = t(summary.kind === "pending" ? "history_pending_ocr" : "history_no_text_detected");
  const line = el("span", ROW_CLASS.line);
  if (index !== null) line.append(el("span", ROW_CLASS.number, `#${index}`));
  line.append(summaryBox);

  const meta = el("span", ROW_CLASS.meta);
  if (item.favoritedAt) {
    const star = el("span", ROW_CLASS.favorite, "★");
    star.setAttribute("aria-label", t("history_favorited"));
    meta.append(star);
  }
  meta.append(el("span", ROW_CLASS.time, formatRecordTime(recordCreatedAt(item as unknown as Record<string, unknown>)) ?? t("record_time_unknown")));
  const lines = lineCount(item.result);
  if (lines > 0) meta.append(el("span", undefined, t("history_line_count", lines)));
  if ((item.versionCount ?? 0) > 1) meta.append(el("span", undefined, t("history_version_count", item.versionCount)));
  if (item.archiveMonth) meta.append(el("span", undefined, t("history_archived_badge")));

  const main = el("span", ROW_CLASS.main);
  main.append(line, meta, el("span", ROW_CLASS.tags));
  const actions = el("span", ROW_CLASS.actions);
  actions.innerHTML = parts.actionsHtml;
  row.append(main, actions);
  return row;
}

// Whether the tag strip shows a chip in the first render: system chips, and catalogue tags
// once the catalogue is in.
function shownChips(item: ImageHistoryItem, concealed: boolean, parts: EarlyRowParts): boolean {
  const chips = recordChips(
    {
      tagIds: item.tagIds ?? [],
      concealed,
      privacyReviewPending: item.privacyReviewPending === true,
      lanTransferReceived: item.lanTransferReceived === true,
      lanSyncReceived: item.lanSyncReceived === true,
      clipboardCollected: item.clipboardCollected === true,
      fileChanged: false,
      inArchiveView: !!item.archiveMonth,
    },
    { order: [], hidden: parts.hiddenTagIds, keepSyncBadges: parts.keepSyncBadges },
  );
  return chips.some((id) => id.startsWith("system:") || parts.knownTags.has(id));
}

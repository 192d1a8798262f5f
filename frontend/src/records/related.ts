// How the related-records panel arranges the back end's matches: sections in a fixed order, each
// showing a few rows not shown above it, and what else a shown row is related by.
import type { MessageKey } from "../i18n/catalogue";
import type { ContentItem } from "./reference";

export type RelatedReason = "group" | "tags" | "application" | "file";
export const RELATED_REASONS: readonly RelatedReason[] = ["group", "tags", "application", "file"];
export const RELATED_TITLE: Record<RelatedReason, MessageKey> = {
  group: "related_group",
  tags: "related_tags",
  application: "related_application",
  file: "related_file",
};
/** Rows a section shows in the overview. */
export const RELATED_SECTION_ROWS = 3;
/** Rows a page of one reason shows; the back end answers one more when there is a next page. */
export const RELATED_PAGE_ROWS = 30;

export interface RelatedRow {
  reason: RelatedReason;
  item: ContentItem;
}

export interface RelatedSection {
  reason: RelatedReason;
  rows: Array<{ item: ContentItem; also: RelatedReason[] }>;
  /** Every match of the section was shown in an earlier one. */
  allListedAbove: boolean;
  /** More matches than the section shows: the full list is offered. */
  hasMore: boolean;
}

const keyOf = (item: ContentItem) => `${item.reference.kind}:${item.reference.id}`;

export function isRelatedAnswer(answer: unknown): answer is RelatedRow[] {
  return (
    Array.isArray(answer) &&
    answer.every((row) => row && typeof row === "object" && RELATED_REASONS.includes(row.reason) && row.item && typeof row.item === "object" && row.item.reference)
  );
}

/** The overview's sections, in the fixed order; reasons without matches are left out. */
export function relatedSections(rows: readonly RelatedRow[]): RelatedSection[] {
  const reasonsOf = new Map<string, RelatedReason[]>();
  for (const row of rows) {
    const key = keyOf(row.item);
    const list = reasonsOf.get(key) ?? [];
    if (!list.includes(row.reason)) list.push(row.reason);
    reasonsOf.set(key, list);
  }
  const shown = new Set<string>();
  const sections: RelatedSection[] = [];
  for (const reason of RELATED_REASONS) {
    const matches = rows.filter((row) => row.reason === reason);
    if (matches.length === 0) continue;
    const fresh = matches.filter((row) => !shown.has(keyOf(row.item))).slice(0, RELATED_SECTION_ROWS);
    for (const row of fresh) shown.add(keyOf(row.item));
    sections.push({
      reason,
      rows: fresh.map((row) => ({
        item: row.item,
        also: RELATED_REASONS.filter((r) => r !== reason && (reasonsOf.get(keyOf(row.item)) ?? []).includes(r)),
      })),
      allListedAbove: fresh.length === 0,
      hasMore: matches.length > RELATED_SECTION_ROWS,
    });
  }
  return sections;
}

import { describe, expect, it } from "vitest";
import { type ContentItem, isRelatedAnswer, relatedSections, type RelatedReason, type RelatedRow } from "../../src/records";

const row = (reason: RelatedReason, id: string): RelatedRow => ({
  reason,
  item: { reference: { kind: "paste", id }, record: {} } as ContentItem,
});
const shape = (rows: RelatedRow[]) =>
  relatedSections(rows).map((s) => ({
    reason: s.reason,
    rows: s.rows.map((r) => (r.also.length ? `${r.item.reference.id}+${r.also.join("+")}` : r.item.reference.id)),
    listed: s.allListedAbove,
    more: s.hasMore,
  }));

describe("related sections", () => {
  it("shows a record in two sections once, under the first, naming the other", () => {
    expect(shape([row("tags", "b"), row("group", "b"), row("tags", "c")])).toEqual([
      { reason: "group", rows: ["b+tags"], listed: false, more: false },
      { reason: "tags", rows: ["c"], listed: false, more: false },
    ]);
  });

  it("keeps three fresh rows per section and offers the rest", () => {
    const rows = [row("group", "a"), ...["a", "b", "c", "d"].map((id) => row("file", id))];
    expect(shape(rows)).toEqual([
      { reason: "group", rows: ["a+file"], listed: false, more: false },
      { reason: "file", rows: ["b", "c", "d"], listed: false, more: true },
    ]);
  });

  it("says when every match of a section was listed above", () => {
    expect(shape([row("application", "a"), row("group", "a")])).toEqual([
      { reason: "group", rows: ["a+application"], listed: false, more: false },
      { reason: "application", rows: [], listed: true, more: false },
    ]);
  });

  it.each([
    [[], true],
    [[{ reason: "group", item: { reference: { kind: "ocr", id: "x" }, record: {} } }], true],
    [null, false],
    [{ items: [] }, false],
    [[{ reason: "other", item: { reference: {} } }], false],
  ])("answer %j valid: %s", (answer, ok) => {
    expect(isRelatedAnswer(answer)).toBe(ok);
  });
});
